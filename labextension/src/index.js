// The JupyterLab and Notebook 7 renderer of lumivex charts. The kernel's
// output carries only the chart options (lumivex/plot/notebook.py); the
// chart library is part of this extension, loaded once by the application.
import * as echarts from "echarts";
import { Widget } from "@lumino/widgets";
// The number format and the tooltip of the pages, so that both write the
// axes and the tooltip alike (tools/labextension.py copies the package's
// lumivex/plot/tooltip.js here for the build).
import chartScript from "../.shared/tooltip.js";

export const MIME_TYPE = "application/vnd.lumivex.v1+json";
const DEFAULT_HEIGHT = 400;
const { lvxAxes, lvxTooltip } = chartScript;

function pixels(value, otherwise) {
  const size = Number(value);
  return Number.isInteger(size) && size > 0 ? size + "px" : otherwise;
}

// Options the chart library puts into the page as markup or CSS. The renderer
// is marked safe, so an untrusted notebook's output must not bring any; the
// kernel never sends them (the tooltip's formatter is the renderer's own).
const MARKUP_KEYS = new Set(["formatter", "extraCssText", "className", "dataView"]);

export function withoutMarkup(value) {
  if (Array.isArray(value)) {
    return value.map(withoutMarkup);
  }
  if (value === null || typeof value !== "object") {
    return value;
  }
  const plain = {};
  for (const key of Object.keys(value)) {
    if (!MARKUP_KEYS.has(key)) {
      plain[key] = withoutMarkup(value[key]);
    }
  }
  return plain;
}

class ChartWidget extends Widget {
  constructor(options) {
    super();
    this.mimeType = options.mimeType;
    this.option = null;
    this.chart = null;
    this.addClass("lumivex-output");
    this.resizer = new ResizeObserver(() => this.draw());
  }

  renderModel(model) {
    const data = model.data[this.mimeType] || {};
    // Without a width the chart takes the output's, laid out for it by the
    // options' media queries.
    this.node.style.width = pixels(data.width, "100%");
    // The chart's colours and text are for a light background, also in a dark theme.
    this.node.style.background = "#ffffff";
    this.node.style.height = pixels(data.height, DEFAULT_HEIGHT + "px");
    // Options arrive as JSON text; nothing in them is run or parsed as markup.
    const option = withoutMarkup(JSON.parse(String(data.options)));
    const base = option.baseOption || option;
    lvxAxes(base);
    if (base.tooltip && typeof base.tooltip === "object") {
      base.tooltip.formatter = lvxTooltip(base, echarts.format.encodeHTML);
    }
    this.option = option;
    if (this.chart) {
      this.chart.setOption(option, true);
    }
    this.draw();
    return Promise.resolve();
  }

  // The chart is made once the output has a size: a chart started on a
  // detached node would draw into a zero-sized canvas.
  draw() {
    if (!this.option || !this.node.isConnected || !this.node.clientWidth) {
      return;
    }
    if (!this.chart) {
      this.chart = echarts.init(this.node);
      this.chart.setOption(this.option);
    } else {
      this.chart.resize();
    }
  }

  onAfterAttach(msg) {
    super.onAfterAttach(msg);
    this.resizer.observe(this.node);
    this.draw();
  }

  onBeforeDetach(msg) {
    this.resizer.unobserve(this.node);
    super.onBeforeDetach(msg);
  }

  onResize(msg) {
    this.draw();
  }

  dispose() {
    if (this.isDisposed) {
      return;
    }
    this.resizer.disconnect();
    if (this.chart) {
      this.chart.dispose();
      this.chart = null;
    }
    super.dispose();
  }
}

export const rendererFactory = {
  safe: true,
  mimeTypes: [MIME_TYPE],
  createRenderer: (options) => new ChartWidget(options),
};

const extension = {
  id: "lumivex-jupyter:renderer",
  rendererFactory,
  // Before text/html and the images of the same output.
  rank: 0,
  dataType: "json",
};

export default extension;
