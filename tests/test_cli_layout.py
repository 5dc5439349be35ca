"""The command line's layout, read from its imports: each module imports only those below it,
nothing below the command line imports it, and "-" is recognised in one place."""

import ast
from pathlib import Path

import pytest

import lumivex
from lumivex import cli

pytestmark = pytest.mark.layer

PACKAGE = Path(lumivex.__file__).resolve().parent
CLI = Path(cli.__file__).resolve().parent
# From the bottom up: a module may import those of earlier layers only.
LAYERS = [
    ["messages"],
    ["tables", "outputs", "density"],
    ["plotting"],
    ["stream"],
    ["commands"],
    ["__init__"],
]
RANK = {name: rank for rank, names in enumerate(LAYERS) for name in names}


def module_name(path):
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imported(path):
    """The dotted names a module imports, at its top or inside its functions."""
    name = module_name(path)
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            yield from (alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                anchor = package.rsplit(".", node.level - 1)[0]
                base = f"{anchor}.{base}" if base else anchor
            if node.module or not node.level:  # `from . import x` names x alone
                yield base
            yield from (f"{base}.{alias.name}" for alias in node.names)


def cli_modules():
    return sorted(CLI.glob("*.py"))


def layer_of(name):
    """The module of the command line that a dotted name reaches, or None."""
    if name == cli.__name__:
        return "__init__"
    if name.startswith(cli.__name__ + "."):
        return name.split(".")[2]
    return None


@pytest.mark.parametrize("path", cli_modules(), ids=lambda p: p.stem)
def test_each_module_imports_only_layers_below_it(path):
    assert path.stem in RANK, f"{path.name} has no place in LAYERS"
    reached = {layer_of(name) for name in imported(path)} - {None}
    above = sorted(name for name in reached if RANK[name] >= RANK[path.stem])
    assert not above, f"{path.name} imports {above}, not below it"


def test_nothing_below_the_command_line_imports_it():
    entry = PACKAGE / "__main__.py"
    importers = [
        path.relative_to(PACKAGE).as_posix()
        for path in sorted(PACKAGE.rglob("*.py"))
        if CLI not in path.parents and path != entry
        and any(layer_of(name) for name in imported(path))
    ]
    assert importers == []


def test_the_dash_is_recognised_in_one_place():
    # A comparison with "-" anywhere else would be a second copy of the rule.
    def compares_with_dash(path):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Compare):
                operands = [node.left, *node.comparators]
                if any(isinstance(o, ast.Constant) and o.value == "-" for o in operands):
                    return True
        return False

    assert [p.name for p in cli_modules() if compares_with_dash(p)] == []
    assert cli.messages.is_standard_stream("-") and not cli.messages.is_standard_stream("-x")
