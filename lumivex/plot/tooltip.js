// The chart's number format and tooltip, shared by the HTML pages and the
// images (lumivex/plot/page.py inlines this file) and the notebook renderer
// (labextension/src/index.js imports it), so that all of them write the axes
// and the tooltip alike.

// Numbers as the axes and the tooltip show them: thousands separated, and in
// scientific notation below 1e-4; `digits` significant digits where given
// (the tooltip's 4), else as the axis' ticks are.
function lvxNumber(v, digits) {
  if (typeof v !== "number" || !isFinite(v)) return String(v);
  if (v !== 0 && Math.abs(v) < 1e-4) {
    return v.toExponential(digits ? digits - 1 : undefined)
      .replace(/\.?0+e/, "e");
  }
  var s = String(digits ? Number(v.toPrecision(digits)) : v);
  if (s.indexOf("e") >= 0) return s;
  var parts = s.split(".");
  parts[0] = parts[0].replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  return parts.join(".");
}

// Gives every value axis the number format, unless it has a formatter.
function lvxAxes(option) {
  [option.xAxis, option.yAxis].forEach(function (a) {
    if (a && a.type !== "category") {
      a.axisLabel = a.axisLabel || {};
      if (!a.axisLabel.formatter) {
        a.axisLabel.formatter = function (v) { return lvxNumber(v); };
      }
    }
  });
}

// The library's own axis tooltip lists only the series with a point nearest
// to the hovered x, and each class has its own grid of points: this one lists
// every series, its value read off its own curve (linearly between points, 0
// outside it), to four significant digits. Names and colours go through the
// library's HTML escaping, `escape`.
function lvxShort(v) {
  return lvxNumber(v, 4);
}

function lvxAt(points, x) {
  if (typeof x === "string") {
    for (var k = 0; k < points.length; k++) {
      if (points[k][0] === x) return points[k][1];
    }
    return 0;
  }
  var lo = 0, hi = points.length - 1;
  if (hi < 0 || !(x >= points[0][0]) || !(x <= points[hi][0])) return 0;
  while (hi - lo > 1) {
    var mid = (lo + hi) >> 1;
    if (points[mid][0] <= x) lo = mid; else hi = mid;
  }
  var a = points[lo], b = points[hi];
  return b[0] === a[0] ? a[1] : a[1] + (b[1] - a[1]) * (x - a[0]) / (b[0] - a[0]);
}

function lvxTooltip(option, escape) {
  return function (params) {
    if (!params.length) return "";
    var x = params[0].axisValue;
    var rows = ['<table style="border-spacing:0"><tr><td colspan="2">' +
      escape(lvxShort(x)) + "</td></tr>"];
    option.series.forEach(function (s) {
      var y = lvxAt(s.data || [], x);
      rows.push(
        '<tr><td><span style="display:inline-block;margin-right:6px;' +
        "border-radius:5px;width:10px;height:10px;background-color:" +
        escape(String(s.color)) + ';"></span>' + escape(String(s.name)) +
        '</td><td style="text-align:right;padding-left:16px"><b>' +
        escape(lvxShort(y)) + "</b></td></tr>");
    });
    return rows.join("") + "</table>";
  };
}

if (typeof module === "object" && module && module.exports) {
  module.exports = {lvxAxes: lvxAxes, lvxNumber: lvxNumber, lvxTooltip: lvxTooltip};
}
