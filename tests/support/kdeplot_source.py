"""The Python module that the densityplot extension stands for, read for the tests.

``src/densityplot/densityplot.py`` is the extension written as Python, line for
line. This module reads it once with ``ast`` and offers what the tests compare
the extension with: ``LINE``, the source line of each statement by the name
that its ``# line: <name>`` comment gives it; the import statements; the
definition line; the documentation text; the local variable names. And
``python_kdeplot``, the same ``kdeplot`` as a Python function.

The file's relative imports name the package's sibling modules, so it cannot
be imported as it stands: ``python_kdeplot`` compiles its ``def kdeplot``
statement alone, under the file's own name and line numbers, and executes it
in a namespace that the caller fills with the names that lines 1 to 7 bind.
"""
import ast
import re
from pathlib import Path

SOURCE_FILE = Path(__file__).resolve().parents[2] / "src" / "densityplot" / "densityplot.py"
TEXT = SOURCE_FILE.read_text(encoding="utf-8")
TREE = ast.parse(TEXT, filename=str(SOURCE_FILE))

_MARKER = re.compile(r"#\s*line:\s*(\w+)\s*$")


def _function(tree):
    (function,) = [node for node in tree.body if isinstance(node, ast.FunctionDef)]
    return function


def _statement_lines(text):
    """Name -> line of every line that ends with a ``# line: <name>`` comment."""
    lines = {}
    for number, line in enumerate(text.splitlines(), start=1):
        found = _MARKER.search(line)
        if found:
            if found.group(1) in lines:
                raise ValueError(f"{found.group(1)!r} names two lines of {SOURCE_FILE.name}")
            lines[found.group(1)] = number
    return lines


def _imports(tree):
    """(line, module, level, names, alias) of each import statement, in source order."""
    statements = []
    for node in tree.body:
        if isinstance(node, ast.Import):
            (alias,) = node.names
            statements.append((node.lineno, alias.name, 0, (), alias.asname))
        elif isinstance(node, ast.ImportFrom):
            names = tuple(alias.name for alias in node.names)
            statements.append((node.lineno, node.module, node.level, names, None))
    return statements


FUNCTION = _function(TREE)
#: Statement name -> the line that the extension's traceback entry reports for it.
LINE = _statement_lines(TEXT)
#: (line, module, level, from-names, bound as) of the six import statements.
IMPORTS = _imports(TREE)
#: Imported module -> the line of its import statement, which a failed import reports.
IMPORT_LINE = {module: line for line, module, *_ in IMPORTS}
#: The line of ``def kdeplot``: its code object's first line and that of binding errors.
DEFINITION_LINE = FUNCTION.lineno
#: The documentation text exactly as written (Python 3.13 would strip its indentation).
DOCSTRING = ast.get_docstring(FUNCTION, clean=False)
#: The ``def kdeplot`` statement alone, for processes that compile it themselves.
FUNCTION_SOURCE = ast.get_source_segment(TEXT, FUNCTION)


def _compiled_function():
    module = ast.Module(body=[FUNCTION], type_ignores=[])
    code = compile(module, str(SOURCE_FILE), "exec")
    # By name: from 3.14 the annotations are a code object of their own (__annotate__).
    (function_code,) = [const for const in code.co_consts
                        if hasattr(const, "co_varnames") and const.co_name == FUNCTION.name]
    return code, function_code


_MODULE_CODE, FUNCTION_CODE = _compiled_function()


def binding_order():
    """The local variable names in the order of the code object that the extension makes.

    The arguments come first, then every other local at the first statement that binds it,
    in source order, on the numeric path: the text-data branch binds ``x_axis_type``,
    ``lower`` and ``upper`` before the numeric one does, and is passed over.

    Returns
    -------
    tuple of str
    """
    names = [arg.arg for arg in FUNCTION.args.args]
    text_branch = next(node for node in FUNCTION.body
                       if isinstance(node, ast.If) and node.lineno == LINE["axis_type"])
    skipped = {id(node) for statement in text_branch.body for node in ast.walk(statement)}
    bound = [node for node in ast.walk(FUNCTION)
             if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Store)
             and id(node) not in skipped]
    for node in sorted(bound, key=lambda node: (node.lineno, node.col_offset)):
        if node.id not in names:
            names.append(node.id)
    return tuple(names)


def python_kdeplot(namespace):
    """``kdeplot`` as a Python function whose globals are ``namespace``.

    Parameters
    ----------
    namespace : dict
        The module-level names that the body uses (``np``, ``gaussian_kde``,
        ``Figure``, ``LineSeries``, ``check_input``,
        ``calculate_density_curve``): the real ones or stand-ins.

    Returns
    -------
    function
        The function, also bound as ``namespace["kdeplot"]``.
    """
    exec(_MODULE_CODE, namespace)
    return namespace["kdeplot"]
