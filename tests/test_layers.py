"""The package's import structure: each module in one layer, no import up a layer, no circle.

Every import statement counts, at module level or inside a function, absolute or relative:
a lazy import still ties the two modules together. The compiled ``densityplot`` module imports
what its Python twin (``src/densityplot/densityplot.py``) does.
"""

import ast
import fnmatch
from pathlib import Path

import pytest

import lumivex

pytestmark = pytest.mark.layer

PACKAGE = Path(lumivex.__file__).resolve().parent
ROOT = Path(__file__).resolve().parent.parent
# Compiled modules whose imports are those of the Python they stand for.
TWINS = {"lumivex.plot.plots.densityplot": ROOT / "src" / "densityplot" / "densityplot.py"}

# From the bottom up; a module may import its own layer and those below. A name ending in ".*"
# takes a package's submodules. The streams serve `lumivex.kde`, which reads data that memory
# does not hold through them; the figure's renderers are imported by the figure, never the
# other way round; the command line, lumivex.cli (a package of modules too), sits on top.
LAYERS = (
    ("kernel", ("lumivex._kde", "lumivex._density")),
    ("data", ("lumivex.utils", "lumivex._data", "lumivex._files", "lumivex.data")),
    ("streams", ("lumivex._stream", "lumivex._dask", "lumivex._streamed", "lumivex._progress")),
    ("options and series", (
        "lumivex.plot", "lumivex.plot.errors", "lumivex.plot.library", "lumivex.plot.options",
        "lumivex.plot.series", "lumivex.plot.sampler",
    )),
    ("renderers", (
        "lumivex.plot.fonts", "lumivex.plot.page", "lumivex.plot.image", "lumivex.plot.notebook",
    )),
    ("figure", ("lumivex.plot.result",)),
    ("plotting functions", (
        "lumivex.plot.plots", "lumivex.plot.plots.*", "lumivex._kde_figure", "lumivex",
    )),
    ("pandas backend", ("lumivex._pandas_backend",)),
    ("command line", (
        "lumivex.cli", "lumivex.cli.*", "lumivex._cli_density", "lumivex._cli_stream",
        "lumivex.__main__",
    )),
)


def module_files():
    """{dotted name: source file} of the package's modules; a compiled one by its stub, or by
    its twin where it has one."""
    files = {}
    for path in sorted(PACKAGE.rglob("*.py*")):
        if path.suffix not in (".py", ".pyi"):
            continue
        parts = (PACKAGE.name,) + path.relative_to(PACKAGE).with_suffix("").parts
        if parts[-1] == "__init__":
            parts = parts[:-1]
        name = ".".join(parts)
        if path.suffix == ".py" or name not in files:
            files[name] = TWINS.get(name, path) if path.suffix == ".pyi" else path
    return files


def imported(tree, module, is_package, known):
    """The package's modules that the statements of ``tree``, the source of ``module``, import."""
    here = module if is_package else module.rpartition(".")[0]
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            for alias in node.names:
                yield from _ours(alias.name, known)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = here.split(".")[: len(here.split(".")) - node.level + 1]
                base = ".".join(anchor + ([base] if base else []))
            for alias in node.names:
                submodule = f"{base}.{alias.name}"
                yield from _ours(submodule if submodule in known else base, known)


def _ours(name, known):
    if name == "lumivex" or name.startswith("lumivex."):
        if name not in known:
            raise AssertionError(f"an import names {name!r}, which is no module of the package")
        yield name


def import_graph(sources):
    """{module: {modules it imports}} from {module: (source text, is a package)}."""
    known = set(sources)
    graph = {}
    for module, (text, is_package) in sources.items():
        tree = ast.parse(text)
        graph[module] = set(imported(tree, module, is_package, known)) - {module}
    return graph


def read_sources():
    sources = {}
    for module, path in module_files().items():
        text = path.read_text(encoding="utf-8") if path.suffix == ".py" else ""
        sources[module] = (text, path.name == "__init__.py")
    return sources


def layer_of(module):
    """The index of the module's layer in `LAYERS`; a module in none or in two fails."""
    found = [
        index for index, (_, patterns) in enumerate(LAYERS)
        if any(fnmatch.fnmatchcase(module, pattern) for pattern in patterns)
    ]
    if len(found) != 1:
        where = "no layer" if not found else f"layers {[LAYERS[i][0] for i in found]}"
        raise AssertionError(f"{module} is in {where} of test_layers.LAYERS: place it in one")
    return found[0]


def upward_imports(graph):
    """Each import of a module of a higher layer than the importer's, as a sentence."""
    return sorted(
        f"{module} ({LAYERS[layer_of(module)][0]}) imports {target} "
        f"({LAYERS[layer_of(target)][0]})"
        for module, targets in graph.items()
        for target in targets
        if layer_of(target) > layer_of(module)
    )


def circles(graph):
    """Each circle of imports, as one way around it, for each set of modules that import
    each other (Tarjan's strongly connected components)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(module):
        index[module] = low[module] = len(index)
        stack.append(module)
        on_stack.add(module)
        for target in sorted(graph.get(module, ())):
            if target not in index:
                visit(target)
                low[module] = min(low[module], low[target])
            elif target in on_stack:
                low[module] = min(low[module], index[target])
        if low[module] == index[module]:
            component = []
            while not component or component[-1] != module:
                component.append(stack.pop())
                on_stack.discard(component[-1])
            if len(component) > 1:
                found.append(" -> ".join(_way_around(graph, set(component))))

    for module in sorted(graph):
        if module not in index:
            visit(module)
    return found


def _way_around(graph, component):
    """The shortest path from the component's first module back to itself."""
    start = min(component)
    paths = {start: [start]}
    queue = [start]
    while queue:
        module = queue.pop(0)
        for target in sorted(graph[module] & component):
            if target == start:
                return paths[module] + [start]
            if target not in paths:
                paths[target] = paths[module] + [target]
                queue.append(target)
    raise AssertionError(f"{sorted(component)} is no circle")


def listed(faults):
    return "\n" + "\n".join(faults)


@pytest.fixture(scope="module")
def sources():
    return read_sources()


class TestPackage:
    def test_every_module_has_one_layer(self, sources):
        for module in sources:
            layer_of(module)

    def test_no_import_runs_up_a_layer(self, sources):
        found = upward_imports(import_graph(sources))
        assert not found, listed(found)

    def test_no_circle_of_imports(self, sources):
        found = circles(import_graph(sources))
        assert not found, listed(found)

    def test_the_compiled_module_is_read_through_its_twin(self, sources):
        graph = import_graph(sources)
        assert {"lumivex.plot.result", "lumivex.plot.series", "lumivex.utils"} <= (
            graph["lumivex.plot.plots.densityplot"]
        )


class TestPlantedFaults:
    """The checks find a fault planted into the real sources."""

    @staticmethod
    def planted(sources, module, statement):
        text, is_package = sources[module]
        # Inside a function: a lazy import counts as much as one at the top.
        return dict(sources, **{module: (f"{text}\n\ndef planted():\n    {statement}\n",
                                         is_package)})

    @pytest.mark.parametrize("module, statement, expected", [
        ("lumivex.plot.options", "from .result import Figure",
         "lumivex.plot.options (options and series) imports lumivex.plot.result (figure)"),
        ("lumivex.plot.image", "from lumivex.plot import notebook",
         None),  # same layer: allowed, but a circle (notebook imports image)
        ("lumivex._kde_figure", "import lumivex.cli",
         "lumivex._kde_figure (plotting functions) imports lumivex.cli (command line)"),
        ("lumivex.plot", "from . import page",
         "lumivex.plot (options and series) imports lumivex.plot.page (renderers)"),
    ], ids=["relative", "circle", "absolute", "package"])
    def test_an_upward_import(self, sources, module, statement, expected):
        before = set(upward_imports(import_graph(sources)))
        found = upward_imports(import_graph(self.planted(sources, module, statement)))
        assert set(found) - before == ({expected} if expected else set())

    def test_a_circle(self, sources):
        before = set(circles(import_graph(sources)))
        graph = import_graph(self.planted(sources, "lumivex.plot.image",
                                          "from . import notebook"))
        assert set(circles(graph)) - before == {
            "lumivex.plot.image -> lumivex.plot.notebook -> lumivex.plot.image"
        }

    def test_a_longer_circle_is_a_way_around_it(self, sources):
        # The data layer importing the figure closes a circle through several modules.
        graph = import_graph(self.planted(sources, "lumivex.utils",
                                          "from .plot.result import Figure"))
        (found,) = [c for c in circles(graph) if "lumivex.utils" in c.split(" -> ")]
        way = found.split(" -> ")
        assert way[0] == way[-1] and len(way) > 3, found
        assert all(target in graph[module] for module, target in zip(way, way[1:])), found

    def test_a_module_outside_the_table(self, sources):
        with pytest.raises(AssertionError, match="lumivex.plot.extra is in no layer"):
            layer_of("lumivex.plot.extra")

    def test_an_import_of_no_module(self, sources):
        with pytest.raises(AssertionError, match="'lumivex.plot.missing'"):
            import_graph(self.planted(sources, "lumivex.plot.result", "from .missing import thing"))
