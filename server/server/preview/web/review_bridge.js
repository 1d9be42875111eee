// The review bridge: inside a previewed document framed by the owner app, it
// lets the owner point at what a comment is about (a text selection, an
// element or a screenshot of a region) and keeps the owner app told where
// those anchors are. It talks only to its parent window, never to a server.
(function () {
  var script = document.currentScript;
  if (!script || !script.src || window.parent === window) return;

  var SCOPE = "hm-preview-review";
  var VERSION = 1;
  var LOOPBACK = ["127.0.0.1", "localhost", "[::1]"];
  var scriptUrl = new URL(script.src, window.location.href);
  var allowedOrigins = [scriptUrl.origin];
  if (LOOPBACK.indexOf(scriptUrl.hostname) >= 0) {
    LOOPBACK.forEach(function (host) {
      allowedOrigins.push(scriptUrl.protocol + "//" + host + (scriptUrl.port ? ":" + scriptUrl.port : ""));
    });
  }
  var documentId =
    window.crypto && typeof window.crypto.randomUUID === "function"
      ? window.crypto.randomUUID()
      : "preview-document-" + Date.now() + "-" + Math.random().toString(36).slice(2);
  var ownerOrigin = scriptUrl.origin;
  var channelId = "";

  var selections = new Map();
  var markers = new Map();
  var selectionCounter = 0;
  var mode = "none";
  var pending = null;
  var activeAnchor = null;
  var overlay = null;

  function post(type, members) {
    if (!channelId) return;
    var message = { scope: SCOPE, version: VERSION, type: type, channelId: channelId };
    for (var key in members) message[key] = members[key];
    window.parent.postMessage(message, ownerOrigin);
  }

  // Text helpers.
  function normalise(text) {
    return String(text || "").replace(/\s+/g, " ").trim();
  }
  function cut(text, limit) {
    return normalise(text).slice(0, limit);
  }
  function isEditable(node) {
    var element = node && node.nodeType === 1 ? node : node && node.parentElement;
    for (; element; element = element.parentElement) {
      var tag = element.tagName.toLowerCase();
      if (tag === "input" || tag === "textarea" || tag === "select") return true;
      var editable = element.getAttribute("contenteditable");
      if (editable !== null && editable.toLowerCase() !== "false") return true;
    }
    return false;
  }
  function visibleText(element, limit) {
    if (!element || isEditable(element)) return "";
    var walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    var collected = "";
    for (var node = walker.nextNode(); node && collected.length < limit * 2; node = walker.nextNode()) {
      if (!isEditable(node)) collected += node.nodeValue + " ";
    }
    return cut(collected, limit);
  }
  function rectOf(rect) {
    return { x: rect.left, y: rect.top, width: rect.width, height: rect.height };
  }
  function viewportSize() {
    return { width: document.documentElement.clientWidth || window.innerWidth, height: window.innerHeight };
  }

  // What a pick reports.
  function headingFor(target) {
    var element = target && target.nodeType === 1 ? target : target && target.parentElement;
    if (!element) return "";
    var enclosing = element.closest("h1,h2,h3,h4,h5,h6");
    if (enclosing) return cut(enclosing.textContent, 240);
    var last = null;
    document.querySelectorAll("h1,h2,h3,h4,h5,h6").forEach(function (heading) {
      if (heading.compareDocumentPosition(element) & Node.DOCUMENT_POSITION_FOLLOWING) last = heading;
    });
    return last ? cut(last.textContent, 240) : "";
  }
  function cssEscape(value) {
    return window.CSS && CSS.escape ? CSS.escape(value) : value.replace(/[^\w-]/g, "\\$&");
  }
  function elementInfo(element) {
    var info = { tag: element.tagName.toLowerCase().slice(0, 240) };
    var add = function (key, value) {
      var text = cut(value, 240);
      if (text) info[key] = text;
    };
    add("id", element.id);
    add("testId", element.getAttribute("data-testid"));
    add("role", element.getAttribute("role"));
    add("label", element.getAttribute("aria-label"));
    if (element.id) info.selector = "#" + cssEscape(element.id);
    else if (element.getAttribute("data-testid"))
      info.selector = '[data-testid="' + cssEscape(element.getAttribute("data-testid")) + '"]';
    var text = visibleText(element, 320);
    if (text) info.text = text;
    return info;
  }
  function sourceLines(picked) {
    var holder = document.getElementById("markdown-source");
    if (!holder || !picked) return null;
    var source;
    try {
      source = JSON.parse(holder.textContent);
    } catch (error) {
      return null;
    }
    if (typeof source !== "string") return null;
    var first = source.indexOf(picked);
    if (first < 0 || source.indexOf(picked, first + 1) >= 0) return null;
    var startLine = source.slice(0, first).split("\n").length;
    return { startLine: startLine, endLine: startLine + (picked.split("\n").length - 1) };
  }
  function pageInfo() {
    return { path: window.location.pathname, hash: window.location.hash, title: cut(document.title, 240) };
  }
  function anchorFor(selection) {
    var anchor = { kind: selection.kind, page: pageInfo() };
    if (selection.kind === "region") {
      var width = Math.round(selection.region.width);
      var height = Math.round(selection.region.height);
      anchor.text = "Screenshot region " + width + " \u00d7 " + height;
      anchor.heading = headingFor(selection.element);
      anchor.region = { width: width, height: height };
      return anchor;
    }
    var target = selection.kind === "text" ? selection.range.commonAncestorContainer : selection.element;
    var element = target.nodeType === 1 ? target : target.parentElement;
    anchor.text = cut(selection.picked, 2000);
    anchor.heading = headingFor(target);
    if (element) anchor.element = elementInfo(element);
    var lines = sourceLines(selection.picked);
    if (lines) {
      anchor.startLine = lines.startLine;
      anchor.endLine = lines.endLine;
    }
    return anchor;
  }
  function newSelection(kind, fields) {
    selectionCounter += 1;
    var selection = { id: "selection-" + selectionCounter, kind: kind };
    for (var key in fields) selection[key] = fields[key];
    selections.set(selection.id, selection);
    return selection;
  }

  // Where an anchor is now: a viewport rect, or null when it has no box.
  function connected(selection) {
    if (selection.kind === "text") return selection.range.startContainer.isConnected;
    return !!selection.element && selection.element.isConnected;
  }
  function selectionRect(selection) {
    if (!connected(selection)) return null;
    if (selection.kind === "region") {
      return {
        x: selection.region.x - window.scrollX,
        y: selection.region.y - window.scrollY,
        width: selection.region.width,
        height: selection.region.height,
      };
    }
    var rect =
      selection.kind === "text"
        ? selection.range.getBoundingClientRect()
        : selection.element.getBoundingClientRect();
    if (rect.width === 0 && rect.height === 0) return null;
    return rectOf(rect);
  }
  function onScreen(rect) {
    var size = viewportSize();
    return rect.x + rect.width > 0 && rect.y + rect.height > 0 && rect.x < size.width && rect.y < size.height;
  }
  // Hidden inside a closed details element, except in that element's own summary.
  function insideClosedDetails(selection) {
    var node = selection.kind === "text" ? selection.range.startContainer : selection.element;
    var element = node && (node.nodeType === 1 ? node : node.parentElement);
    if (!element) return false;
    var details = element.parentElement && element.parentElement.closest("details");
    for (; details; details = details.parentElement && details.parentElement.closest("details")) {
      if (details.open) continue;
      var summary = element.closest("summary");
      if (!(summary && summary.parentElement === details)) return true;
    }
    return false;
  }

  // The overlay: one host over the viewport, its parts in a closed shadow root.
  function buildOverlay() {
    if (overlay) return overlay;
    var host = document.createElement("div");
    host.setAttribute("data-html2canvas-ignore", "true");
    host.style.cssText = "position:fixed;inset:0;z-index:2147483647;pointer-events:none;";
    var root = host.attachShadow({ mode: "closed" });
    root.innerHTML =
      "<style>" +
      ":host{all:initial}" +
      ".hover{position:fixed;display:none;border:2px dashed #0d9488;background:rgba(13,148,136,.08);pointer-events:none;border-radius:3px}" +
      ".label{position:fixed;display:none;max-width:320px;padding:2px 6px;background:#0d9488;color:#fff;font:12px system-ui,sans-serif;border-radius:4px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;pointer-events:none}" +
      ".comment{position:fixed;display:none;pointer-events:auto;height:28px;padding:0 12px;border:1px solid #0d9488;background:#fff;color:#0f766e;font:600 12px system-ui,sans-serif;border-radius:14px;box-shadow:0 2px 8px rgba(0,0,0,.15);cursor:pointer}" +
      ".layer{position:fixed;inset:0;display:none;pointer-events:auto;cursor:crosshair;background:rgba(15,23,42,.04)}" +
      ".rect{position:fixed;display:none;border:2px dashed #0d9488;background:rgba(13,148,136,.1)}" +
      ".status{position:fixed;display:none;left:50%;top:16px;transform:translateX(-50%);padding:6px 12px;background:#0d9488;color:#fff;font:12px system-ui,sans-serif;border-radius:6px}" +
      ".box{position:fixed;border:2px solid #0d9488;background:rgba(13,148,136,.12);border-radius:3px;pointer-events:none}" +
      ".marker{position:fixed;width:26px;height:26px;border-radius:50%;border:2px solid #fff;background:#0d9488;color:#fff;display:flex;align-items:center;justify-content:center;pointer-events:auto;cursor:pointer;box-shadow:0 2px 6px rgba(0,0,0,.25);padding:0}" +
      ".marker.focus{outline:3px solid rgba(13,148,136,.45);outline-offset:2px}" +
      ".line{position:fixed;height:2px;width:12px;background:#0d9488;pointer-events:none}" +
      "</style>";
    var make = function (className, tag) {
      var element = document.createElement(tag || "div");
      element.className = className;
      root.appendChild(element);
      return element;
    };
    var hover = make("hover");
    var label = make("label");
    var comment = make("comment", "button");
    comment.type = "button";
    comment.textContent = "Comment";
    var layer = make("layer");
    var rectangle = document.createElement("div");
    rectangle.className = "rect";
    layer.appendChild(rectangle);
    var status = make("status");
    status.textContent = "Capturing screenshot\u2026";
    (document.body || document.documentElement).appendChild(host);

    comment.addEventListener("click", function (event) {
      event.preventDefault();
      event.stopPropagation();
      if (!pending || pending.kind !== "text") return;
      var rect = selectionRect(pending);
      if (!rect) return;
      activeAnchor = { id: pending.id, selection: pending, waiting: false };
      post("anchor-picked", { selectionId: pending.id, rect: rect, anchor: anchorFor(pending) });
      comment.style.display = "none";
    });

    var picker = createPreviewRegionPicker({
      layer: layer,
      rectangle: rectangle,
      status: status,
      host: host,
      renderer: function () {
        return hmPreviewHtml2canvas;
      },
      onCancel: function () {
        mode = "none";
        post("cancel", {});
      },
      onError: function (message) {
        mode = "none";
        post("capture-error", { message: message });
      },
      onRegion: function (region, rect, centre, png) {
        mode = "none";
        var selection = newSelection("region", { region: region, element: centre });
        pending = selection;
        activeAnchor = { id: selection.id, selection: selection, waiting: false };
        post("anchor-picked", {
          selectionId: selection.id,
          rect: { x: rect.x, y: rect.y, width: rect.width, height: rect.height },
          anchor: anchorFor(selection),
          screenshot: png,
        });
      },
    });
    overlay = { host: host, root: root, hover: hover, label: label, comment: comment, picker: picker };
    return overlay;
  }

  function fromOverlay(event) {
    return !!overlay && typeof event.composedPath === "function" && event.composedPath().indexOf(overlay.host) >= 0;
  }
  function hideHover() {
    if (!overlay) return;
    overlay.hover.style.display = "none";
    overlay.label.style.display = "none";
  }
  function dropPending() {
    if (pending) selections.delete(pending.id);
    pending = null;
    if (overlay) overlay.comment.style.display = "none";
  }
  function placeComment() {
    if (!overlay || !pending || pending.kind !== "text" || activeAnchor) return;
    var rect = selectionRect(pending);
    if (!rect) return;
    var size = viewportSize();
    overlay.comment.style.display = "block";
    overlay.comment.style.left = Math.min(size.width - 88, Math.max(4, rect.x + rect.width - 72)) + "px";
    overlay.comment.style.top = Math.min(size.height - 36, Math.max(4, rect.y + rect.height + 6)) + "px";
  }

  // Text picks.
  function textPick(event) {
    if (!channelId || mode !== "none" || fromOverlay(event)) return;
    var selection = window.getSelection();
    if (!selection || selection.rangeCount === 0 || selection.isCollapsed) return;
    var range = selection.getRangeAt(0);
    if (isEditable(range.startContainer) || isEditable(range.endContainer) || isEditable(range.commonAncestorContainer))
      return;
    var text = selection.toString().trim();
    if (!text) return;
    buildOverlay();
    dropPending();
    activeAnchor = null;
    pending = newSelection("text", { range: range.cloneRange(), picked: text });
    placeComment();
  }
  document.addEventListener(
    "pointerup",
    function (event) {
      if (mode === "element" && event.button === 0 && !fromOverlay(event)) {
        event.preventDefault();
        event.stopPropagation();
        return;
      }
      textPick(event);
    },
    true,
  );
  document.addEventListener(
    "keyup",
    function (event) {
      var all = (event.ctrlKey || event.metaKey) && (event.key === "a" || event.key === "A");
      if (event.shiftKey || all) textPick(event);
    },
    true,
  );
  document.addEventListener(
    "pointerdown",
    function (event) {
      if (fromOverlay(event)) return;
      if (mode === "element" && event.button === 0) {
        event.preventDefault();
        event.stopPropagation();
        return;
      }
      if (pending && !activeAnchor) dropPending();
    },
    true,
  );

  // Element picks.
  document.addEventListener(
    "pointermove",
    function (event) {
      if (mode !== "element" || !overlay || fromOverlay(event)) return;
      var element = document.elementFromPoint(event.clientX, event.clientY);
      if (!element || element === overlay.host) return hideHover();
      var rect = element.getBoundingClientRect();
      var size = viewportSize();
      overlay.hover.style.display = "block";
      overlay.hover.style.left = rect.left + "px";
      overlay.hover.style.top = rect.top + "px";
      overlay.hover.style.width = rect.width + "px";
      overlay.hover.style.height = rect.height + "px";
      var name = element.id ? "#" + element.id : element.getAttribute("aria-label") || visibleText(element, 120);
      overlay.label.textContent = ("<" + element.tagName.toLowerCase() + "> " + name).slice(0, 120);
      overlay.label.style.display = "block";
      var width = overlay.label.getBoundingClientRect().width;
      overlay.label.style.left = Math.max(4, Math.min(rect.left, size.width - width - 4)) + "px";
      overlay.label.style.top = Math.max(4, rect.top - 24) + "px";
    },
    true,
  );
  document.addEventListener(
    "click",
    function (event) {
      if (mode !== "element" || fromOverlay(event) || event.button !== 0) return;
      event.preventDefault();
      event.stopPropagation();
      var element = event.target && event.target.nodeType === 1 ? event.target : null;
      if (!element) return;
      var rect = element.getBoundingClientRect();
      if (rect.width === 0 && rect.height === 0) return;
      mode = "none";
      hideHover();
      dropPending();
      var selection = newSelection("element", { element: element, picked: visibleText(element, 2000) });
      pending = selection;
      activeAnchor = { id: selection.id, selection: selection, waiting: false };
      post("anchor-picked", { selectionId: selection.id, rect: rectOf(rect), anchor: anchorFor(selection) });
    },
    true,
  );

  // Escape leaves whatever is going on.
  document.addEventListener(
    "keydown",
    function (event) {
      if (event.key !== "Escape") return;
      dropPending();
      mode = "none";
      hideHover();
      if (overlay) overlay.picker.cancel();
      post("cancel", {});
    },
    true,
  );

  // Markers.
  var BUBBLE =
    '<svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" ' +
    'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><path d="M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 ' +
    '0 1 2-2h14a2 2 0 0 1 2 2z"/></svg>';
  function removeMarker(id) {
    var marker = markers.get(id);
    if (!marker) return;
    marker.button.remove();
    if (marker.box) marker.box.remove();
    if (marker.line) marker.line.remove();
    markers.delete(id);
    if (activeAnchor && activeAnchor.id === id) activeAnchor = null;
  }
  function setMarker(markerId, selectionId) {
    var selection = selections.get(selectionId);
    if (!selection || !markerId) return;
    removeMarker(markerId);
    var parts = buildOverlay();
    if (selection.kind === "region" && !selection.element) {
      selections.delete(selectionId);
      return;
    }
    var button = document.createElement("button");
    button.type = "button";
    button.className = "marker";
    button.setAttribute("aria-label", "Open comment");
    button.innerHTML = BUBBLE;
    var marker = { id: markerId, selection: selection, button: button, box: null, line: null };
    if (selection.kind === "region") {
      marker.line = document.createElement("div");
      marker.line.className = "line";
      parts.root.appendChild(marker.line);
    } else {
      marker.box = document.createElement("div");
      marker.box.className = "box";
      parts.root.appendChild(marker.box);
    }
    parts.root.appendChild(button);
    button.addEventListener("click", function (event) {
      event.preventDefault();
      event.stopPropagation();
      dropPending();
      var rect = selectionRect(marker.selection);
      activeAnchor = { id: markerId, marker: marker, selection: marker.selection, waiting: false };
      post("marker-activate", { markerId: markerId, rect: rect });
    });
    markers.set(markerId, marker);
    selections.delete(selectionId);
    if (activeAnchor && activeAnchor.id === selectionId) activeAnchor = null;
    if (pending && pending.id === selectionId) {
      pending = null;
      parts.comment.style.display = "none";
    }
    var browserSelection = window.getSelection();
    if (browserSelection) browserSelection.removeAllRanges();
    schedule();
  }
  function placeMarker(marker) {
    var rect = selectionRect(marker.selection);
    var hidden = !rect || insideClosedDetails(marker.selection);
    var show = function (element, on) {
      if (element) element.style.display = on ? "" : "none";
    };
    if (marker.selection.kind === "region") {
      hidden = hidden || !onScreen(rect);
      show(marker.button, !hidden);
      show(marker.line, !hidden);
      if (hidden) return;
      var size = viewportSize();
      var left = rect.x >= 44 ? Math.max(4, rect.x - 40) : Math.min(size.width - 30, rect.x + rect.width + 14);
      var top = Math.min(size.height - 30, Math.max(4, rect.y));
      marker.button.style.left = left + "px";
      marker.button.style.top = top + "px";
      marker.line.style.top = top + 12 + "px";
      marker.line.style.left = (rect.x >= 44 ? left + 26 : left - 12) + "px";
      return;
    }
    show(marker.button, !hidden);
    show(marker.box, !hidden);
    if (hidden) return;
    marker.box.style.left = rect.x + "px";
    marker.box.style.top = rect.y + "px";
    marker.box.style.width = rect.width + "px";
    marker.box.style.height = rect.height + "px";
    marker.button.style.left = Math.max(4, rect.x + rect.width - 13) + "px";
    marker.button.style.top = Math.max(4, rect.y - 13) + "px";
  }
  function focusMarker(markerId) {
    var marker = markers.get(markerId);
    if (!marker || !selectionRect(marker.selection)) return;
    activeAnchor = { id: markerId, marker: marker, selection: marker.selection, waiting: true };
    var selection = marker.selection;
    var target =
      selection.kind === "text"
        ? selection.range.startContainer.nodeType === 1
          ? selection.range.startContainer
          : selection.range.startContainer.parentElement
        : selection.element;
    if (target && target.scrollIntoView) target.scrollIntoView({ behavior: "smooth", block: "center", inline: "nearest" });
    marker.button.classList.add("focus");
    setTimeout(function () {
      marker.button.classList.remove("focus");
    }, 1200);
    schedule();
  }

  // Position reports, one per animation frame.
  var scheduled = false;
  function schedule() {
    if (scheduled) return;
    scheduled = true;
    window.requestAnimationFrame(function () {
      scheduled = false;
      update();
    });
  }
  function update() {
    placeComment();
    markers.forEach(placeMarker);
    if (!activeAnchor || !channelId) return;
    var anchor = activeAnchor;
    var rect = selectionRect(anchor.selection);
    if (!rect || (!onScreen(rect) && !anchor.waiting)) {
      post("anchor-position", { anchorId: anchor.id, rect: null });
      activeAnchor = null;
      return;
    }
    if (!onScreen(rect)) return;
    if (anchor.waiting) {
      anchor.waiting = false;
      post("marker-activate", { markerId: anchor.id, rect: rect });
    }
    post("anchor-position", { anchorId: anchor.id, rect: rect });
  }
  window.addEventListener("scroll", schedule, true);
  window.addEventListener("scrollend", function () {
    if (activeAnchor) activeAnchor.waiting = false;
    schedule();
  });
  window.addEventListener("resize", schedule);
  document.addEventListener("toggle", schedule, true);
  document.addEventListener("load", schedule, true);
  document.addEventListener("transitionend", schedule, true);
  document.addEventListener("animationend", schedule, true);
  if (typeof ResizeObserver === "function") {
    var observer = new ResizeObserver(schedule);
    observer.observe(document.documentElement);
    if (document.body) observer.observe(document.body);
  }
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(schedule);

  // Messages from the owner app.
  window.addEventListener("message", function (event) {
    var data = event.data;
    if (event.source !== window.parent || !data || typeof data !== "object") return;
    if (data.scope !== SCOPE || data.version !== VERSION) return;
    if (data.type === "init") {
      if (data.documentId !== documentId || typeof data.channelId !== "string" || !data.channelId) return;
      if (!channelId) {
        if (allowedOrigins.indexOf(event.origin) < 0) return;
        ownerOrigin = event.origin;
        channelId = data.channelId;
      } else if (event.origin !== ownerOrigin || data.channelId !== channelId) {
        return;
      }
      buildOverlay();
      post("ready", { capabilities: ["text", "element", "region", "markers"] });
      return;
    }
    if (!channelId || event.origin !== ownerOrigin || data.channelId !== channelId) return;
    switch (data.type) {
      case "pick-mode": {
        var parts = buildOverlay();
        var asked = data.mode === "region" || data.mode === "element" ? data.mode : "none";
        parts.picker.cancel();
        if (asked !== "none") dropPending();
        hideHover();
        mode = asked;
        if (mode === "region") parts.picker.start();
        break;
      }
      case "set-marker":
        setMarker(data.markerId, data.selectionId);
        break;
      case "remove-marker":
        removeMarker(data.markerId);
        break;
      case "focus-marker":
        focusMarker(data.markerId);
        break;
      case "cancel":
        if (pending && pending.id === data.anchorId) dropPending();
        break;
      case "close-popover":
        if (activeAnchor && activeAnchor.id === data.anchorId) activeAnchor = null;
        break;
    }
  });

  // Greet the parent until it answers, twelve times at most.
  var greetings = 0;
  function hello() {
    if (channelId || greetings >= 12) return;
    greetings += 1;
    window.parent.postMessage({ scope: SCOPE, version: VERSION, type: "hello", documentId: documentId }, "*");
    setTimeout(hello, 500);
  }
  hello();
})();
