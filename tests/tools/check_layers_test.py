"""The layer check passes a tree that keeps its layers and names the file and
the include of each crossing."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-layers")


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def run(root):
    return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)


class LayerCheck(unittest.TestCase):
    def good_tree(self, root):
        write(root, "core/util.h", '#include "core/types.h"\n')
        write(root, "transport/channel.cpp", '#include "transport/channel.h"\n#include "core/util.h"\n#include <string>\n')
        write(root, "server/main.cpp", '#include "gamedata/data_files.h"\n#include "scripts/host.h"\n')
        write(root, "game/state_test.cpp", '#include "server/db_writers.h"\n')  # tests may reach anywhere

    def test_tree_without_crossing_passes(self):
        with tempfile.TemporaryDirectory() as root:
            self.good_tree(root)
            result = run(root)
            self.assertEqual(result.returncode, 0, result.stdout)

    def test_each_crossing_is_named(self):
        cases = [
            ("core/util.cpp", "transport/connection.h"),
            ("transport/channel.cpp", "game/api.h"),
            ("gamedata/sources.cpp", "transport/connection.h"),
            ("lua/values.cpp", "game/state.h"),
            ("server/proxy_scripts.cpp", "lua/state.h"),
            ("reports/report.cpp", "server/db_writers.h"),
            ("core/platform.cpp", "console.h"),  # a top-level include belongs to no layer
        ]
        for file, include in cases:
            with self.subTest(file=file, include=include), tempfile.TemporaryDirectory() as root:
                self.good_tree(root)
                write(root, file, f'#include <vector>\n#include "{include}"\n')
                result = run(root)
                self.assertEqual(result.returncode, 1)
                self.assertIn(f'src/{file} includes "{include}"', result.stdout)

    def test_lua_c_headers_only_in_the_binding_and_the_script_host(self):
        cases = [  # (file, include as written, a crossing)
            ("lua/state.h", "<lua.hpp>", False),
            ("lua/call_shim.c", "<lauxlib.h>", False),
            ("scripts/fast_gsub.c", "<lauxlib.h>", False),
            ("scripts/fast_gsub.h", "<lua5.1/lua.h>", False),
            ("server/proxy_scripts.cpp", "<lua.h>", True),
            ("core/logging.cpp", "<lauxlib.h>", True),
            ("game/api.cpp", "<lualib.h>", True),
            ("reports/report.cpp", "<lua.hpp>", True),
            ("transport/channel.cpp", "<lua5.1/lua.h>", True),
            ("gamedata/sources.cpp", '"lua5.1/lualib.h"', True),
            ("main.cpp", "<luaconf.h>", True),
        ]
        for file, include, crossing in cases:
            with self.subTest(file=file, include=include), tempfile.TemporaryDirectory() as root:
                self.good_tree(root)
                write(root, file, f"#include {include}\n")
                result = run(root)
                self.assertEqual(result.returncode, 1 if crossing else 0, result.stdout)
                self.assertEqual(f"src/{file} includes {include}" in result.stdout, crossing)


if __name__ == "__main__":
    unittest.main()
