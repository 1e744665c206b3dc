#!/usr/bin/env python3
"""Checks the shape of src/ (docs/ARCHITECTURE.md): every include between
folders runs down the layers, the two passes never include each other, no
files include each other in a circle (a header and its own source aside),
and the command-line tool includes only the public header and the headers
of the one internal library it links (morvane_path) or header-only records.

usage: check_layers.py [ROOT] [--arrows]   (--arrows lists the include
arrows between folders with their counts)"""
import collections
import os
import re
import sys

# From the top down. Folders of one rank are siblings: neither includes the other.
RANKS = {'api': 6, 'analysis': 5, 'render': 5, 'kernels': 4, 'io': 3, 'jobs': 2, 'common': 1}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def sources(root):
    found = {}
    for top in ('src', 'tools/cli'):
        for folder, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith(('.h', '.cpp')):
                    path = os.path.relpath(os.path.join(folder, name), root)
                    with open(os.path.join(root, path), errors='replace') as f:
                        found[path] = [m.group(1) for m in map(INCLUDE.match, f) if m]
    return found


def path_library(root):
    """The sources of morvane_path, as CMakeLists.txt lists them."""
    text = open(os.path.join(root, 'CMakeLists.txt')).read()
    block = re.search(r'add_library\(morvane_path\s+\w+([^)]*)\)', text)
    return set(block.group(1).split()) if block else set()


def folder_of(path):
    parts = path.split('/')
    return parts[1] if parts[0] == 'src' else 'cli'


def main():
    args = [a for a in sys.argv[1:] if not a.startswith('--')]
    root = args[0] if args else '.'
    files = sources(root)
    path_sources = path_library(root)
    graph = collections.defaultdict(set)
    arrows = collections.Counter()
    faults = []

    def resolve(includer, target):
        for candidate in (os.path.join('src', target), os.path.join(os.path.dirname(includer), target)):
            candidate = os.path.normpath(candidate)
            if candidate in files:
                return candidate
        return 'include/' + target if os.path.exists(os.path.join(root, 'include', target)) else None

    for path, targets in sorted(files.items()):
        for target in targets:
            included = resolve(path, target)
            if not included:
                continue
            graph[path].add(included)
            a = folder_of(path)
            b = 'public header' if included.startswith('include/') else folder_of(included)
            if a == b:
                continue
            arrows[(a, b)] += 1
            if b == 'public header':
                if a not in ('api', 'cli'):
                    faults.append(f'{path} includes {included}: only the exports and hosts do')
            elif a == 'cli':
                own = os.path.splitext(included)[0] + '.cpp'
                if own not in path_sources and own in files:
                    faults.append(f'{path} includes {included}, which is not of morvane_path')
            elif b not in RANKS or a not in RANKS:
                faults.append(f'{path} includes {included}: a folder of no layer')
            elif RANKS[b] >= RANKS[a]:
                kind = 'its sibling' if RANKS[a] == RANKS[b] else 'a layer above it'
                faults.append(f'{path} includes {included}: {a} reaches into {kind}, {b}')

    # Circles: strongly connected components of the file graph (Tarjan).
    index, low, stack, on_stack, circles = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len({os.path.splitext(c)[0] for c in component}) > 1:
                circles.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    faults += ['a circle: ' + ' -> '.join(c) for c in circles]

    if '--arrows' in sys.argv:
        order = lambda item: (-RANKS.get(item[0][0], 7), item[0])
        for (a, b), n in sorted(arrows.items(), key=order):
            print(f'{a:>9} -> {b:<14} {n}')
    for fault in faults:
        print(fault)
    print(f'{len(files)} files, {sum(arrows.values())} includes between folders, '
          f'{len(faults)} against the layers')
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
