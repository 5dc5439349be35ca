// The body of kdeplot, one statement of its Python source (densityplot.py) after another: the
// figure builder, its per-class loop, and the source line that each step reports on failure.
#include "figure.hpp"

#include "common/handle.hpp"
#include "record.hpp"
#include "support.hpp"

namespace densityplot {

namespace {

/// The source line of each statement of kdeplot's body, which its traceback entry reports: the
/// lines of densityplot.py, where `# line: <name>` marks each one (the tests check every entry).
enum Line : int {
  kNormalise = 32,     // x, y, label = check_input([x, y, label])
  kAxisType = 33,      // if x.dtype.type is np.str_:
  kCategoryAxis = 34,  //     x_axis_type = "category"
  kArgsort = 37,       //     sort_ind = np.argsort(x)
  kSortData = 38,      //     x = x[sort_ind]
  kSortLabels = 40,    //         label = label[sort_ind]
  kFit = 42,           //     guassian = gaussian_kde(x)
  kBandwidth = 43,     //     bw = np.sqrt(guassian.covariance.squeeze()) * 3
  kLower = 44,         //     lower = x.min() - bw
  kUpper = 45,         //     upper = x.max() + bw
  kUnique = 47,        //     unique_label = np.unique(label)
  kSeriesList = 48,    //     series = []
  kClassLoop = 50,     //     for i, uni_label in enumerate(unique_label):
  kCommonNorm = 51,    //         if common_norm:
  kWeight = 52,        //             weight = len(x[label == uni_label]) / len(x)
  kClassCurve = 55,    //         tmp, range_ = calculate_density_curve(x[label == uni_label], ...)
  kLowTest = 56,       //         if range_[0] < lowest:
  kLowRebind = 57,     //             lowest = range_[0]
  kHighTest = 58,      //         if range_[1] > uppest:
  kHighRebind = 59,    //             uppest = range_[1]
  kClassFillTest = 60, //         if fill_area:
  kOpacityStyle = 61,  //             area_style = {"opacity": 0.8}
  kClassSeries = 64,   //         series.append(LineSeries(data=tmp, name_=str(uni_label), ...))
  kCurve = 67,         //     tmp, _ = calculate_density_curve(x, x_axis_type)
  kFillTest = 68,      //     if fill_area:
  kEmptyStyle = 69,    //         area_style = {}
  kSingleSeries = 72,  //     series = [LineSeries(data=tmp, name_="density", ...)]
  kFigure = 74,        // fig = Figure()
  kAdd = 75,           // fig.add(series)
};
static_assert(kAdd < kEntryLineLimit, "the body's last line has no entry frame");

/// One call of kdeplot. Each step records the line of the statement it runs, so that a failure
/// is reported there.
class FigureBuilder {
public:
  FigureBuilder(PyObject *x, PyObject *y, PyObject *label, PyObject *color, PyObject *common_norm,
                PyObject *fill_area)
      : x_(Ref::borrow(x)), y_(Ref::borrow(y)), label_(Ref::borrow(label)),
        color_(Ref::borrow(color)), common_norm_(Ref::borrow(common_norm)),
        fill_area_(Ref::borrow(fill_area)) {}

  Ref build() {
    if (normalise() < 0) {
      return {};
    }
    int text = is_text_data();
    if (text < 0) {
      return {};
    }
    if (text) {
      line_ = kCategoryAxis;
      x_axis_type_ = Ref::borrow(s_.category);
      // A category axis has no numeric bounds.
      lower_ = Ref::borrow(record.neg_inf);
      upper_ = Ref::borrow(record.pos_inf);
    } else if (sort_and_bound() < 0) {
      return {};
    }
    Ref series = label_.get() == Py_None ? single_series() : class_series();
    if (!series) {
      return {};
    }
    return make_figure(series.get());
  }

  int line() const { return line_; }

private:
  int normalise() {
    line_ = kNormalise;
    Ref check_input = load_global(s_.check_input);
    if (!check_input) {
      return -1;
    }
    Ref values = Ref::steal(PyList_New(3));
    if (!values) {
      return -1;
    }
    PyObject *inputs[3] = {x_.get(), y_.get(), label_.get()};
    for (Py_ssize_t i = 0; i < 3; ++i) {
      Py_INCREF(inputs[i]);
      PyList_SET_ITEM(values.get(), i, inputs[i]);
    }
    Ref result = call(check_input.get(), {values.get()});
    Ref items[3];
    if (!result || unpack(result.get(), items, 3) < 0) {
      return -1;
    }
    x_ = std::move(items[0]);
    y_ = std::move(items[1]);
    label_ = std::move(items[2]);
    return 0;
  }

  /// Text data is data whose dtype's type is np.str_ itself: not a subclass, not an equal object.
  int is_text_data() {
    line_ = kAxisType;
    Ref dtype = get_attr(x_.get(), s_.dtype);
    Ref type = dtype ? get_attr(dtype.get(), s_.type) : Ref();
    Ref np = type ? load_global(s_.np) : Ref();
    Ref str_type = np ? get_attr(np.get(), s_.str_) : Ref();
    if (!str_type) {
      return -1;
    }
    return type.get() == str_type.get();
  }

  int sort_and_bound() {
    line_ = kArgsort;
    Ref np = load_global(s_.np);
    Ref argsort = np ? get_attr(np.get(), s_.argsort) : Ref();
    Ref sort_ind = argsort ? call(argsort.get(), {x_.get()}) : Ref();
    if (!sort_ind) {
      return -1;
    }
    line_ = kSortData;
    if (!(x_ = Ref::steal(PyObject_GetItem(x_.get(), sort_ind.get())))) {
      return -1;
    }
    if (label_.get() != Py_None) {
      line_ = kSortLabels;
      if (!(label_ = Ref::steal(PyObject_GetItem(label_.get(), sort_ind.get())))) {
        return -1;
      }
    }
    // The permutation is as large as the data: free it before the fit allocates its own.
    sort_ind = Ref();
    x_axis_type_ = Ref::borrow(s_.value);
    Ref bw = bound_widening();
    if (!bw) {
      return -1;
    }
    line_ = kLower;
    Ref minimum = call_method(x_.get(), s_.min);
    if (!minimum || !(lower_ = Ref::steal(PyNumber_Subtract(minimum.get(), bw.get())))) {
      return -1;
    }
    line_ = kUpper;
    Ref maximum = call_method(x_.get(), s_.max);
    if (!maximum || !(upper_ = Ref::steal(PyNumber_Add(maximum.get(), bw.get())))) {
      return -1;
    }
    return 0;
  }

  /// Three kernel standard deviations of the estimator fitted to the sorted data.
  Ref bound_widening() {
    line_ = kFit;
    Ref gaussian_kde = load_global(s_.gaussian_kde);
    Ref guassian = gaussian_kde ? call(gaussian_kde.get(), {x_.get()}) : Ref();
    if (!guassian) {
      return {};
    }
    line_ = kBandwidth;
    Ref np = load_global(s_.np);
    Ref sqrt = np ? get_attr(np.get(), s_.sqrt) : Ref();
    Ref covariance = sqrt ? get_attr(guassian.get(), s_.covariance) : Ref();
    // Only the covariance is read: the estimator's n weights go now.
    guassian = Ref();
    Ref squeezed = covariance ? call_method(covariance.get(), s_.squeeze) : Ref();
    Ref root = squeezed ? call(sqrt.get(), {squeezed.get()}) : Ref();
    return root ? Ref::steal(PyNumber_Multiply(root.get(), record.three)) : Ref();
  }

  /// The one "density" series of unlabelled data, in a new list.
  Ref single_series() {
    line_ = kCurve;
    Ref curve = load_global(s_.calculate_density_curve);
    Ref result = curve ? call(curve.get(), {x_.get(), x_axis_type_.get()}) : Ref();
    Ref items[2];
    if (!result || unpack(result.get(), items, 2) < 0) {
      return {};
    }
    Ref area_style = single_area_style();
    if (!area_style) {
      return {};
    }
    line_ = kSingleSeries;
    Ref line_series = load_global(s_.LineSeries);
    Ref xlim = line_series ? Ref::steal(PyTuple_Pack(2, lower_.get(), upper_.get())) : Ref();
    if (!xlim) {
      return {};
    }
    Ref series = call(
        line_series.get(),
        {items[0].get(), s_.density, Py_True, s_.none, color_.get(), area_style.get(), xlim.get()},
        record.single_series_keywords);
    if (!series) {
      return {};
    }
    Ref list = Ref::steal(PyList_New(1));
    if (list) {
      PyList_SET_ITEM(list.get(), 0, series.release());
    }
    return list;
  }

  Ref single_area_style() {
    line_ = kFillTest;
    int fill = PyObject_IsTrue(fill_area_.get());
    if (fill < 0) {
      return {};
    }
    line_ = kEmptyStyle;
    return fill ? Ref::steal(PyDict_New()) : Ref::borrow(Py_None);
  }

  /// One series per distinct label, with the running bounds widened by every class's range.
  Ref class_series() {
    line_ = kUnique;
    Ref np = load_global(s_.np);
    Ref unique = np ? get_attr(np.get(), s_.unique) : Ref();
    Ref unique_label = unique ? call(unique.get(), {label_.get()}) : Ref();
    if (!unique_label) {
      return {};
    }
    line_ = kSeriesList;
    Ref series = Ref::steal(PyList_New(0));
    if (!series) {
      return {};
    }
    lowest_ = Ref::borrow(lower_.get());
    uppest_ = Ref::borrow(upper_.get());
    line_ = kClassLoop;
    Ref classes = Ref::steal(PyObject_GetIter(unique_label.get()));
    if (!classes) {
      return {};
    }
    for (;;) {
      line_ = kClassLoop;
      Ref uni_label = Ref::steal(PyIter_Next(classes.get()));
      if (!uni_label) {
        return PyErr_Occurred() ? Ref() : std::move(series);
      }
      Ref made = class_pass(uni_label.get());
      if (!made || PyList_Append(series.get(), made.get()) < 0) {
        return {};
      }
    }
  }

  /// One pass of the class loop: the class's series.
  Ref class_pass(PyObject *uni_label) {
    double weight;
    if (class_weight(uni_label, &weight) < 0) {
      return {};
    }
    line_ = kClassCurve;
    Ref curve = load_global(s_.calculate_density_curve);
    Ref subset = curve ? class_subset(uni_label) : Ref();
    Ref weight_value = subset ? Ref::steal(PyFloat_FromDouble(weight)) : Ref();
    Ref result = weight_value
                     ? call(curve.get(), {subset.get(), x_axis_type_.get(), weight_value.get()},
                            record.weight_keyword)
                     : Ref();
    Ref items[2];
    if (!result || unpack(result.get(), items, 2) < 0) {
      return {};
    }
    PyObject *range_ = items[1].get();
    if (widen(range_, record.zero, Py_LT, lowest_, kLowTest, kLowRebind) < 0 ||
        widen(range_, record.one, Py_GT, uppest_, kHighTest, kHighRebind) < 0) {
      return {};
    }
    Ref area_style = class_area_style();
    if (!area_style) {
      return {};
    }
    line_ = kClassSeries;
    Ref line_series = load_global(s_.LineSeries);
    Ref name = line_series ? Ref::steal(PyObject_Str(uni_label)) : Ref();
    Ref xlim = name ? Ref::steal(PyTuple_Pack(2, lowest_.get(), uppest_.get())) : Ref();
    if (!xlim) {
      return {};
    }
    return call(line_series.get(),
                {items[0].get(), name.get(), Py_True, s_.none, area_style.get(), xlim.get()},
                record.class_series_keywords);
  }

  /// The class's share of all observations when common_norm is true, else 1.
  int class_weight(PyObject *uni_label, double *weight) {
    line_ = kCommonNorm;
    int common = PyObject_IsTrue(common_norm_.get());
    if (common < 0) {
      return -1;
    }
    if (!common) {
      *weight = 1.0;
      return 0;
    }
    line_ = kWeight;
    Ref subset = class_subset(uni_label);
    if (!subset) {
      return -1;
    }
    Py_ssize_t in_class = PyObject_Length(subset.get());
    if (in_class < 0) {
      return -1;
    }
    Py_ssize_t total = PyObject_Length(x_.get());
    if (total < 0) {
      return -1;
    }
    if (total == 0) {
      PyErr_SetString(PyExc_ZeroDivisionError, "float division");
      return -1;
    }
    *weight = static_cast<double>(in_class) / static_cast<double>(total);
    return 0;
  }

  /// x[label == uni_label], computed afresh at each use.
  Ref class_subset(PyObject *uni_label) {
    Ref mask = Ref::steal(PyObject_RichCompare(label_.get(), uni_label, Py_EQ));
    return mask ? Ref::steal(PyObject_GetItem(x_.get(), mask.get())) : Ref();
  }

  /// Moves `bound` to range_[index] when `range_[index] <op> bound` holds.
  int widen(PyObject *range_, PyObject *index, int op, Ref &bound, int test_line, int rebind_line) {
    line_ = test_line;
    Ref end = Ref::steal(PyObject_GetItem(range_, index));
    Ref outside = end ? Ref::steal(PyObject_RichCompare(end.get(), bound.get(), op)) : Ref();
    if (!outside) {
      return -1;
    }
    int moves = PyObject_IsTrue(outside.get());
    if (moves <= 0) {
      return moves;
    }
    line_ = rebind_line;
    Ref again = Ref::steal(PyObject_GetItem(range_, index));
    if (!again) {
      return -1;
    }
    bound = std::move(again);
    return 0;
  }

  Ref class_area_style() {
    line_ = kClassFillTest;
    int fill = PyObject_IsTrue(fill_area_.get());
    if (fill < 0) {
      return {};
    }
    if (!fill) {
      return Ref::borrow(Py_None);
    }
    line_ = kOpacityStyle;
    Ref style = Ref::steal(PyDict_New());
    if (!style || PyDict_SetItem(style.get(), s_.opacity, record.opacity) < 0) {
      return {};
    }
    return style;
  }

  Ref make_figure(PyObject *series) {
    line_ = kFigure;
    Ref figure_type = load_global(s_.Figure);
    Ref fig = figure_type ? call(figure_type.get(), {}) : Ref();
    if (!fig) {
      return {};
    }
    line_ = kAdd;
    Ref added = call_method(fig.get(), s_.add, {series});
    return added ? std::move(fig) : Ref();
  }

  const Strings &s_ = record.str;
  int line_ = kNormalise;
  Ref x_, y_, label_, color_, common_norm_, fill_area_;
  Ref x_axis_type_, lower_, upper_, lowest_, uppest_;
};

} // namespace

PyObject *build_figure(PyObject *x, PyObject *y, PyObject *label, PyObject *color,
                       PyObject *common_norm, PyObject *fill_area) {
  FigureBuilder builder(x, y, label, color, common_norm, fill_area);
  Ref fig = builder.build();
  if (!fig) {
    add_traceback_entry(Entry::Kdeplot, builder.line());
  }
  return fig.release();
}

} // namespace densityplot
