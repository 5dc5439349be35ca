import numpy as np
from scipy.stats.kde import gaussian_kde
# The Python module that the densityplot extension stands for (see the note at the end).
from ..result import Figure
from ..sampler import RosenblattSubsampler
from ..series import LineSeries
from ...utils import check_input, calculate_density_curve, DEFAULT_PALETTE

def kdeplot(x, y=None, label=None, color: "unicode" = None, common_norm=True, fill_area: bool = True):
    """Draw density plot

	Parameters
	----------
	x : np.darray, List
		Data element 1
	y :  np.darray, List, optional
		Data element 2, by default None
	label : np.darray, List, optional
		The label of data class, by default None
	color : str, optional
		Color of density plot, by default None
	common_norm: bool, optional
		Weather use observation ratio to norm the density. 
	fill_area : bool, optional
		Whether to fill the area under the curve, by default True

	Returns
	-------
	Figure
		The figure object
	"""
    x, y, label = check_input([x, y, label])  # line: normalise
    if x.dtype.type is np.str_:  # line: axis_type
        x_axis_type = "category"  # line: category_axis
        lower, upper = float("-inf"), float("inf")  # line: category_bounds
    else:
        sort_ind = np.argsort(x)  # line: argsort
        x = x[sort_ind]  # line: sort_data
        if label is not None:
            label = label[sort_ind]  # line: sort_labels
        x_axis_type = "value"
        guassian = gaussian_kde(x)  # line: fit
        bw = np.sqrt(guassian.covariance.squeeze()) * 3  # line: bandwidth
        lower = x.min() - bw  # line: lower
        upper = x.max() + bw  # line: upper
    if label is not None:
        unique_label = np.unique(label)  # line: unique
        series = []  # line: series_list
        lowest, uppest = lower, upper
        for i, uni_label in enumerate(unique_label):  # line: class_loop
            if common_norm:  # line: common_norm
                weight = len(x[label == uni_label]) / len(x)  # line: weight
            else:
                weight = 1.0
            tmp, range_ = calculate_density_curve(x[label == uni_label], x_axis_type, weight=weight)  # line: class_curve
            if range_[0] < lowest:  # line: low_test
                lowest = range_[0]  # line: low_rebind
            if range_[1] > uppest:  # line: high_test
                uppest = range_[1]  # line: high_rebind
            if fill_area:  # line: class_fill_test
                area_style = {"opacity": 0.8}  # line: opacity_style
            else:
                area_style = None
            series.append(LineSeries(data=tmp, name_=str(uni_label), smooth=True, symbol="none",  # line: class_series
                                     areaStyle=area_style, xlim=(lowest, uppest)))
    else:
        tmp, _ = calculate_density_curve(x, x_axis_type)  # line: curve
        if fill_area:  # line: fill_test
            area_style = {}  # line: empty_style
        else:
            area_style = None
        series = [LineSeries(data=tmp, name_="density", smooth=True, symbol="none", color=color,  # line: single_series
                             areaStyle=area_style, xlim=(lower, upper))]
    fig = Figure()  # line: figure
    fig.add(series)  # line: add
    return fig

# About this file. The densityplot extension is this module written in C++, line for line:
# its traceback entries report these lines, its load runs the imports of lines 1 to 7 (the line
# numbers a failed import reports), it defines kdeplot at line 9 with this documentation text and
# these 24 local variable names, and its body follows these statements one by one, in order. The
# documentation text keeps its published typos and tabs. Every statement stands at its numbered
# line, so some lines run long and comments stay at the ends of lines: `# line: <name>` names the
# statement that the tests call LINE["<name>"].
#
# The package never imports this file. Tests (tests/support/kdeplot_source.py) check the extension
# against it, and the benchmark's plain-Python kdeplot and the page tests run it. Its relative
# imports name the package's sibling modules, so the file is not importable as it stands: they
# compile the `def kdeplot` statement alone, with this file's name and line numbers, and execute
# it in a namespace that holds the names lines 1 to 7 bind.
