#!/usr/bin/env python3
"""scripts/house --check against small trees: the real one passes; an include up the layer order,
a DEPS line naming a component the files do not include, and one missing a component they do,
each fail with a problem line that names the library; so does a desktop shell file that includes a
command's header, while the command registry at start-up and commands including each other pass;
and so does an application state header that includes a desktop header (a service that includes
the state back would close a loop), while one that includes only lower components passes; and so
does a desktop service (a source or a header outside commands/, in a subfolder too) that includes
the state, while the state's own file, start-up (setup.cpp, app.cpp) and the commands may."""
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOUSE = os.path.join(ROOT, 'scripts', 'house')


def run(root=None):
    args = [sys.executable, HOUSE, '--check', '--quiet'] + (['--root', root] if root else [])
    return subprocess.run(args, capture_output=True, text=True)


def tree(files):
    root = tempfile.mkdtemp(prefix='house-')
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w', encoding='utf-8') as f:
            f.write(text)
    return root


GOOD = {
    'src/core/CMakeLists.txt': 'kestrune_library(core\n  DEPS fmt::fmt)\n',
    'src/core/a.hpp': '#pragma once\n',
    'src/db/CMakeLists.txt': 'kestrune_library(db DEPS kestrune::core SQLite::SQLite3)\n',
    'src/db/b.cpp': '#include "core/a.hpp"\n#include <vector>\n',
}

DESKTOP = {
    'src/desktop/CMakeLists.txt': 'kestrune_library(desktop DEPS kestrune::core)\n',
    'src/desktop/state.hpp': '#include "core/a.hpp"\n',
    'src/desktop/commands/a.hpp': '#pragma once\n',
}

CASES = [
    # (name, changed files, expected exit code, text the problem line must hold)
    ('the layers as they are', {}, 0, ''),
    ('other options before DEPS',
     {'src/db/CMakeLists.txt': 'kestrune_library(db EXCLUDE "/gtk/"\n  DEPS kestrune::core SQLite::SQLite3\n  PRIVATE_DEPS ${CMAKE_DL_LIBS})\n'},
     0, ''),
    ('an include up the order',
     {'src/core/c.cpp': '#include "db/b.hpp"\n', 'src/core/CMakeLists.txt': 'kestrune_library(core DEPS kestrune::db)\n'},
     1, 'core includes db, which is not below it: src/core/c.cpp'),
    ('DEPS name a component never included',
     {'src/db/CMakeLists.txt': 'kestrune_library(db DEPS kestrune::core kestrune::security)\n'},
     1, "db: CMake DEPS name ['core', 'security'] but the files include ['core']"),
    ('DEPS miss an included component',
     {'src/db/CMakeLists.txt': 'kestrune_library(db DEPS SQLite::SQLite3)\n'},
     1, "db: CMake DEPS name [] but the files include ['core']"),
    ('the shell registers the command table',
     {**DESKTOP, 'src/desktop/app.cpp': '#include "desktop/commands/registry.hpp"\n'}, 0, ''),
    ('a command includes another command and the shell',
     {**DESKTOP, 'src/desktop/commands/b.cpp': '#include "desktop/commands/a.hpp"\n#include "desktop/state.hpp"\n'},
     0, ''),
    ('a shell file includes a command',
     {**DESKTOP, 'src/desktop/bridge.cpp': '#include "desktop/commands/pin.hpp"\n'},
     1, 'a desktop shell file includes a command: src/desktop/bridge.cpp includes desktop/commands/pin.hpp'),
    ('a service in a subfolder includes a command',
     {**DESKTOP, 'src/desktop/tray/menu.cpp': '#include "desktop/commands/tray.hpp"\n'},
     1, 'src/desktop/tray/menu.cpp includes desktop/commands/tray.hpp'),
    ('the state includes a desktop service',
     {**DESKTOP, 'src/desktop/state.hpp': '#include "core/a.hpp"\n#include "desktop/tray_refresher.hpp"\n',
      'src/desktop/tray_refresher.cpp': '#include "desktop/state.hpp"\n'},
     1, 'a leaf header includes its own component: src/desktop/state.hpp includes desktop/tray_refresher.hpp'),
    ('the state and start-up include the state',
     {**DESKTOP, **{f'src/desktop/{name}': '#include "desktop/state.hpp"\n' for name in ('state.cpp', 'setup.cpp', 'app.cpp')}},
     0, ''),
    ('a service includes the state',
     {**DESKTOP, 'src/desktop/mcp_auto_connect.cpp': '#include "core/a.hpp"\n#include "desktop/state.hpp"\n'},
     1, 'a desktop service includes the application state (hand it the pieces it uses): '
        'src/desktop/mcp_auto_connect.cpp includes desktop/state.hpp'),
    ('a service in a subfolder includes the state',
     {**DESKTOP, 'src/desktop/tray/tray.cpp': '#include "desktop/state.hpp"\n'},
     1, 'src/desktop/tray/tray.cpp includes desktop/state.hpp'),
    ('a start-up header includes the state',
     {**DESKTOP, 'src/desktop/setup.hpp': '#pragma once\n#include "desktop/state.hpp"\n'},
     1, 'src/desktop/setup.hpp includes desktop/state.hpp'),
]


def main():
    failures = []
    real = run()
    if real.returncode != 0:
        failures.append(f'the real tree: exit {real.returncode}: {real.stderr.strip()}')
    for name, changes, code, text in CASES:
        result = run(tree({**GOOD, **changes}))
        if result.returncode != code or text not in result.stderr:
            failures.append(f'{name}: exit {result.returncode} (want {code}), stderr: {result.stderr.strip()!r}')
        if code == 0 and result.stderr:
            failures.append(f'{name}: problems printed for a good tree: {result.stderr.strip()!r}')
    for f in failures:
        print('FAIL ' + f)
    print(f'{len(CASES) + 1 - len(failures)} of {len(CASES) + 1} cases pass')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
