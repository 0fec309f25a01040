"""The package's modules import each other without a cycle, lazy and type-only imports included."""

import ast
from pathlib import Path

import vorn_server

PACKAGE = Path(vorn_server.__file__).parent


def package_imports(path: Path, modules: set[str]) -> set[str]:
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if not isinstance(node, ast.ImportFrom):
            continue
        if node.level == 1 and node.module is None:  # from . import a, b
            found.update(alias.name for alias in node.names)
        elif node.level == 1:  # from .a import b
            found.add(node.module.split(".")[0])
        elif node.level == 0 and (node.module or "").startswith("vorn_server."):
            found.add(node.module.split(".")[1])
    return found & modules


def find_cycle(graph: dict[str, set[str]]) -> list[str] | None:
    state: dict[str, str] = {}
    trail: list[str] = []

    def visit(name: str) -> list[str] | None:
        state[name] = "open"
        trail.append(name)
        for dep in sorted(graph[name]):
            if state.get(dep) == "open":
                return trail[trail.index(dep):] + [dep]
            if dep not in state and (cycle := visit(dep)):
                return cycle
        state[name] = "done"
        trail.pop()
        return None

    for name in sorted(graph):
        if name not in state and (cycle := visit(name)):
            return cycle
    return None


def test_module_imports_form_no_cycle():
    files = {p.stem: p for p in PACKAGE.glob("*.py") if p.stem not in ("__init__", "__main__")}
    graph = {name: package_imports(path, set(files)) for name, path in files.items()}
    assert {"context", "gateway", "media", "room"} <= graph["server"]
    assert find_cycle(graph) is None, " -> ".join(find_cycle(graph) or [])


def test_cycle_finder_reports_the_loop():
    assert find_cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}, "d": {"a"}}) == ["a", "b", "c", "a"]
    assert find_cycle({"a": {"b", "c"}, "b": {"c"}, "c": set()}) is None
