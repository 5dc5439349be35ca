// The chart's tooltip, shared by the HTML pages (lumivex/plot/page.py inlines
// this file) and the notebook renderer (labextension/src/index.js imports it).
// The library's own axis tooltip lists only the series with a point nearest
// to the hovered x, and each class has its own grid of points: this one lists
// every series, its value read off its own curve (linearly between points, 0
// outside it), to four significant digits. Names and colours go through the
// library's HTML escaping, `escape`.

function lvxShort(v) {
  return typeof v === "number" && isFinite(v)
    ? String(Number(v.toPrecision(4)))
    : String(v);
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
  module.exports = lvxTooltip;
}
