// The owner app's part in the tests: frames the selected preview (or the
// page named by ?frame=) and keeps every message the frame sends.
const frame = document.getElementById("preview");
window.hmMessages = [];
window.addEventListener("message", (event) => {
  if (event.source === frame.contentWindow) window.hmMessages.push({ origin: event.origin, data: event.data });
});
window.hmSend = (message) => frame.contentWindow.postMessage(message, "*");
const asked = new URLSearchParams(window.location.search).get("frame");
fetch(window.location.pathname + "/bootstrap")
  .then((response) => response.json())
  .then((bootstrap) => {
    window.hmBootstrap = bootstrap;
    const selected = bootstrap.previews.find((item) => item.slug === bootstrap.selectedSlug);
    frame.src = asked || selected.src;
  });
