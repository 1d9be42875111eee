#!/usr/bin/env python3
"""Each shape check_structure.py looks for, as it would come back, and the form that replaces it."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_structure.py")

CMAKE = """
hm_area(base
  SOURCES error.cpp
  TESTS error_test.cpp)
hm_area(workspace
  SOURCES workspace/
  TESTS workspace/
  USES base)
hm_area(manager
  SOURCES manager/
  TESTS manager/
  USES base workspace)
hm_area(channels
  SOURCES channels/
  TESTS channels/
  USES base workspace)
"""

# (what, path, text, whether it is reported)
CASES = [
    ("an error struct with a text", "server/a.hpp", "struct TurnError {\n  std::string message;\n};\n", True),
    ("a refusal with a status and text", "server/b.hpp",
     "struct Refusal {\n  Status status;\n  std::string_view message;\n};\n", True),
    ("an error derived from common::Error", "server/c.hpp", "class Refusal : public common::Error {};\n", False),
    ("a tag named after an error", "server/d.hpp", "struct NoGateError {};\n", False),
    ("a test's own record", "server/tests/e.cpp", "struct Refusal {\n  std::string id;\n};\n", False),
    ("a value or an exception_ptr", "core/common/workspace/f.cpp",
     "using Attempt = std::variant<Json, std::exception_ptr>;\n", True),
    ("a value or a Result", "core/common/workspace/g.cpp", "using Attempt = common::Result<Json>;\n", False),
    ("a caught error's text as a new error", "core/common/workspace/h.cpp",
     "void f() {\n  try {\n    g();\n  } catch (const Error& e) {\n    failed.emplace(Error(e.what()));\n  }\n}\n", True),
    ("a caught RPC error's text as a new one", "core/common/workspace/i.cpp",
     "void f() {\n  try {\n    g();\n  } catch (const RpcError& e) {\n    return failure(RpcError(-32603, e.what()));\n  }\n}\n",
     True),
    ("a caught error's text inside a format", "core/common/workspace/j.cpp",
     'void f() {\n  try {\n    g();\n  } catch (const common::Error& e) {\n'
     '    throw Error(fmt::format("step {}: {}", d, e.what()));\n  }\n}\n', True),
    ("a caught error kept as the cause", "core/common/workspace/k.cpp",
     'void f() {\n  try {\n    g();\n  } catch (const Error&) {\n'
     '    throw Error("step", std::current_exception());\n  }\n}\n', False),
    ("an error handed in, made into another from its text", "core/common/workspace/u.cpp",
     "Failure rpc_failure(const Error& error) {\n  return failure(RpcError(-32603, error.what()));\n}\n", True),
    ("an error handed in, taken the place of", "core/common/workspace/v.cpp",
     "Failure rpc_failure(const Error& error) {\n  return failure(RpcError::in_place_of(error));\n}\n", False),
    ("a caught error logged", "core/common/workspace/l.cpp",
     'void f() {\n  try {\n    g();\n  } catch (const Error& e) {\n    log(e.what());\n  }\n}\n', False),
    ("an outside library's exception read at the edge", "core/common/workspace/m.cpp",
     "void f() {\n  try {\n    g();\n  } catch (const Json::exception& e) {\n    throw Error(e.what());\n  }\n}\n", False),
    ("an include of an area not used", "core/common/channels/n.cpp", '#include "common/manager/o.hpp"\n', True),
    ("an include of an area used", "core/common/manager/p.cpp", '#include "common/workspace/q.hpp"\n', False),
    ("a test's include of an area its area does not use", "core/tests/common/channels/r_test.cpp",
     '#include "common/manager/o.hpp"\n', True),
    ("a detached task in a test", "server/tests/s_test.cpp",
     "void f() { asio::co_spawn(io, task(), asio::detached); }\n", True),
    ("a task group's task in a test", "server/tests/t_test.cpp", "void f() { tasks.spawn(task()); }\n", False),
    ("a wire record defined again by the client", "client/hm_client/w.hpp",
     "struct TunnelRuntime {\n  std::string provider;\n};\n", True),
    ("a wire record defined again by the service", "server/server/x.hpp",
     "enum class ChannelStatus { Running };\n", True),
    ("a wire record taken from the records library", "client/hm_client/y.hpp",
     "using hm_records::runtime::TunnelRuntime;\n", False),
    ("a test's own record of the same name", "client/tests/z_test.cpp", "struct TunnelRuntime {};\n", False),
    ("an import circle", "desktop/frontend/src/launch/dialogs.tsx", 'import { Agent } from "./index";\n', True),
    ("a type-only import back", "desktop/frontend/src/launch/dialogs.tsx", 'import type { Agent } from "./index";\n',
     False),
]

# Files every case's tree holds beside its own.
BASE = {
    "core/CMakeLists.txt": CMAKE,
    "core/common/error.cpp": "",
    "core/common/workspace/q.cpp": "",
    "core/common/workspace/q.hpp": "",
    "core/common/manager/o.cpp": "",
    "core/common/manager/o.hpp": "",
    "core/common/manager/p.cpp": "",
    "core/common/channels/n.cpp": "",
    "core/tests/common/channels/r_test.cpp": "",
    "desktop/frontend/src/launch/index.tsx": 'import { PathDialog } from "./dialogs";\n',
    "desktop/frontend/src/launch/dialogs.tsx": "",
    "records/hm_records/runtime.hpp": "struct TunnelRuntime {\n  std::string provider;\n};\n"
    "enum class ChannelStatus { Running };\n",
}


def run_on(files):
    with tempfile.TemporaryDirectory() as repo:
        for path, text in files.items():
            full = os.path.join(repo, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, repo], capture_output=True, text=True)
        return done.returncode, done.stderr


class Shapes(unittest.TestCase):
    def test_the_tree_without_a_case_is_clean(self):
        code, out = run_on(BASE)
        self.assertEqual(code, 0, out)

    def test_each_shape_is_reported_and_its_replacement_is_not(self):
        for what, path, text, reported in CASES:
            with self.subTest(what):
                code, out = run_on({**BASE, path: text})
                self.assertEqual(code != 0, reported, out)
                if reported:
                    self.assertIn(path if "frontend" not in path else "import circle", out)


if __name__ == "__main__":
    unittest.main()
