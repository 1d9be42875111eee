// The region picker of the review bridge: a rectangle drawn on a full-viewport
// layer, captured with the html2canvas-pro renderer the bridge holds.
function createPreviewRegionPicker(options) {
  var layer = options.layer;
  var box = options.rectangle;
  var statusText = options.status;
  var minimum = 8;
  var generation = 0;
  var drawing = null;
  var capturing = false;
  var active = false;

  function clamp(value, low, high) {
    return Math.min(high, Math.max(low, value));
  }
  function viewport() {
    return { width: document.documentElement.clientWidth || window.innerWidth, height: window.innerHeight };
  }
  function point(event) {
    var size = viewport();
    return { x: clamp(event.clientX, 0, size.width), y: clamp(event.clientY, 0, size.height) };
  }
  function rectangle() {
    var x = Math.min(drawing.start.x, drawing.end.x);
    var y = Math.min(drawing.start.y, drawing.end.y);
    return { x: x, y: y, width: Math.abs(drawing.end.x - drawing.start.x), height: Math.abs(drawing.end.y - drawing.start.y) };
  }
  function paint() {
    if (!drawing) {
      box.style.display = "none";
      return;
    }
    var r = rectangle();
    box.style.display = "block";
    box.style.left = r.x + "px";
    box.style.top = r.y + "px";
    box.style.width = r.width + "px";
    box.style.height = r.height + "px";
  }
  function hide() {
    active = false;
    drawing = null;
    capturing = false;
    layer.style.display = "none";
    layer.style.cursor = "crosshair";
    statusText.style.display = "none";
    paint();
  }

  function start() {
    generation += 1;
    hide();
    active = true;
    layer.style.display = "block";
  }
  // Any capture still running reports nothing.
  function cancel() {
    var was = active || capturing;
    generation += 1;
    hide();
    return was;
  }

  function capture(rect) {
    var mine = generation;
    var renderer = options.renderer();
    layer.style.display = "none";
    var centre = document.elementFromPoint(rect.x + rect.width / 2, rect.y + rect.height / 2);
    capturing = true;
    document.documentElement.style.cursor = "wait";
    statusText.style.display = "block";
    var done = function () {
      document.documentElement.style.cursor = "";
      statusText.style.display = "none";
      capturing = false;
      active = false;
    };
    if (typeof renderer !== "function") {
      done();
      options.onError("Screenshot renderer unavailable.");
      return;
    }
    var ratio = Math.min(window.devicePixelRatio || 1, 2);
    var scale = Math.min(ratio, Math.sqrt(4000000 / Math.max(1, rect.width * rect.height)));
    Promise.resolve()
      .then(function () {
        return renderer(document.documentElement, {
          x: window.scrollX + rect.x,
          y: window.scrollY + rect.y,
          width: rect.width,
          height: rect.height,
          scale: scale,
          useCORS: true,
          imageTimeout: 5000,
          logging: false,
          ignoreElements: function (element) {
            return element === options.host;
          },
        });
      })
      .then(function (canvas) {
        if (mine !== generation) return;
        done();
        var png = canvas && canvas.toDataURL ? canvas.toDataURL("image/png") : "";
        if (!png || png === "data:,") {
          options.onError("Screenshot encoding failed.");
          return;
        }
        options.onRegion(
          { x: window.scrollX + rect.x, y: window.scrollY + rect.y, width: rect.width, height: rect.height },
          rect,
          centre,
          png,
        );
      })
      .catch(function (error) {
        if (mine !== generation) return;
        done();
        options.onError((error && error.message) || "Screenshot capture failed.");
      });
  }

  layer.addEventListener("pointerdown", function (event) {
    if (event.button !== 0 || capturing) return;
    event.preventDefault();
    event.stopPropagation();
    var p = point(event);
    drawing = { start: p, end: p };
    if (layer.setPointerCapture) {
      try {
        layer.setPointerCapture(event.pointerId);
      } catch (error) {}
    }
    paint();
  });
  layer.addEventListener("pointermove", function (event) {
    if (!drawing) return;
    drawing.end = point(event);
    paint();
  });
  layer.addEventListener("pointerup", function (event) {
    if (!drawing) return;
    drawing.end = point(event);
    var rect = rectangle();
    drawing = null;
    paint();
    if (rect.width < minimum || rect.height < minimum) {
      cancel();
      options.onCancel();
      return;
    }
    capture(rect);
  });
  layer.addEventListener("pointercancel", function () {
    cancel();
    options.onCancel();
  });

  return {
    start: start,
    cancel: cancel,
    active: function () {
      return active || capturing;
    },
  };
}
