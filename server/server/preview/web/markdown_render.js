(() => {
  const source = JSON.parse(document.getElementById("markdown-source").textContent);
  const html = marked.parse(source, { gfm: true });
  const tags = ["a", "blockquote", "br", "code", "del", "details", "div", "em", "h1", "h2", "h3", "h4", "h5", "h6",
    "hr", "img", "input", "li", "ol", "p", "pre", "strong", "summary", "table", "tbody", "td", "th", "thead", "tr",
    "ul"];
  const kept = {
    a: ["href", "title"],
    code: ["class"],
    details: ["open"],
    div: ["align"],
    img: ["alt", "src", "title", "width"],
    input: ["checked", "disabled", "type"],
    ol: ["start"],
    p: ["align"],
    table: ["align"],
    td: ["align", "width"],
    th: ["align", "width"],
  };
  const attributes = [...new Set(Object.values(kept).flat())];
  const fragment = DOMPurify.sanitize(html, {
    ALLOWED_TAGS: tags,
    ALLOWED_ATTR: attributes,
    ALLOW_ARIA_ATTR: false,
    ALLOW_DATA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  });

  const httpsImage = (src) => {
    if (!/^https:\/\//i.test(src)) return null;
    try {
      const url = new URL(src);
      return url.protocol === "https:" && url.hostname ? url.href : null;
    } catch {
      return null;
    }
  };
  const safeLink = (href) => {
    try {
      const url = new URL(href, window.location.href);
      return ["http:", "https:", "mailto:"].includes(url.protocol) ? url.href : null;
    } catch {
      return null;
    }
  };
  const validWidth = (value) => {
    let match = /^(\d+)$/.exec(value);
    if (match) return Number(match[1]) >= 1 && Number(match[1]) <= 4096;
    match = /^(\d+)%$/.exec(value);
    return !!match && Number(match[1]) >= 1 && Number(match[1]) <= 100;
  };

  for (const element of Array.from(fragment.querySelectorAll("*"))) {
    const tag = element.tagName.toLowerCase();
    const allowed = kept[tag] || [];
    for (const name of element.getAttributeNames()) {
      if (!allowed.includes(name)) element.removeAttribute(name);
    }
    const align = element.getAttribute("align");
    if (align !== null && !["left", "center", "right"].includes(align.toLowerCase())) element.removeAttribute("align");
    const width = element.getAttribute("width");
    if (width !== null && !validWidth(width)) element.removeAttribute("width");
    if (tag === "code") {
      const cls = element.getAttribute("class");
      if (cls !== null && !/^language-[\w-]+$/.test(cls)) element.removeAttribute("class");
    }
    if (tag === "ol") {
      const start = element.getAttribute("start");
      if (start !== null && !/^-?\d+$/.test(start)) element.removeAttribute("start");
    }
    if (tag === "details" && element.hasAttribute("open")) element.setAttribute("open", "");
    if (tag === "input") {
      const checked = element.hasAttribute("checked");
      for (const name of element.getAttributeNames()) element.removeAttribute(name);
      element.setAttribute("type", "checkbox");
      element.setAttribute("disabled", "");
      if (checked) element.setAttribute("checked", "");
    }
    if (tag === "img") {
      const src = httpsImage(element.getAttribute("src") || "");
      if (src) element.setAttribute("src", src);
      else element.replaceWith(document.createTextNode(element.getAttribute("alt") || ""));
    }
    if (tag === "a") {
      const href = element.hasAttribute("href") ? safeLink(element.getAttribute("href")) : null;
      if (href) element.setAttribute("href", href);
      else element.replaceWith(...Array.from(element.childNodes));
    }
  }
  document.getElementById("content").replaceChildren(fragment);
})();
