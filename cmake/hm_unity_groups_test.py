#!/usr/bin/env python3
"""Checks of the unity grouping (python3 cmake/hm_unity_groups_test.py).

A wrong grouping either fails the ci build with a redefinition or, worse,
lets a file see names it would not see compiled alone; each case gives a few
sources and says which of them must share a group and which must not.
"""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hm_unity_groups  # noqa: E402

HELPER_A = "namespace {\nint helper() { return 1; }\n}\n"
HELPER_B = "namespace {\nint helper() { return 2; }\n}\n"
OTHER = "namespace {\nint other() { return 3; }\n}\n"
FS_ALIAS = "namespace fs = std::filesystem;\n"
ASIO_ALIAS = "namespace fs = boost::asio;\n"
OPENS_A = "using namespace a;\nint f1();\n"
OPENS_A_AGAIN = "using namespace a;\nint f2();\n"
OPENS_B = "using namespace b;\nint f3();\n"
OPENS_A_INSIDE = "namespace x {\nusing namespace a;\n}\n"
OPENS_A_IN_Y = "namespace y {\nusing namespace a;\n}\n"
ENTERS_X = "namespace x {\nint k1();\n}\n"
ENTERS_X_INNER = "namespace x::inner {\nint k2();\n}\n"
ENTERS_X_NESTED = "namespace x {\nnamespace inner {\nint k3();\n}\n}\n"
NAMES_X = "int k4() { return x::k1(); }\n"
OPENS_A_INSIDE_AGAIN = "namespace x {\nusing namespace a;\nint k5();\n}\n"
OPENS_B_INSIDE = "namespace x {\nusing namespace b;\n}\n"
OPENS_A_IN_ANON = "namespace {\nusing namespace a;\nint g1() { return 0; }\n}\n"
OPENS_A_IN_ANON_AGAIN = "namespace {\nusing namespace a;\nint g2() { return 0; }\n}\n"
OPENS_A_AND_B = "using namespace a;\nusing namespace b;\n"
LITERALS = "using namespace std::chrono_literals;\n"
MACRO = "#define LOCAL_MACRO 1\n"
COMMON_ALIAS = "namespace common = lib::common;\nint h1();\n"
COMMON_ALIAS_AGAIN = "namespace common = lib::common;\nint h2() { return common::x; }\n"
NAMES_COMMON = "int h3() { try { return 0; } catch (const common::Error& e) { return 1; } }\n"
ALIAS_IN_X = "namespace x {\nnamespace {\nnamespace fs = std::filesystem;\n}\n}\n"
FS_FROM_A_HEADER_IN_Y = "namespace y {\nint k6() { return fs::k; }\n}\n"
FS_FROM_A_HEADER_IN_X = "namespace x {\nint k7() { return fs::k; }\n}\n"
FS_FROM_A_HEADER_IN_X_INNER = "namespace x::inner {\nint k8() { return fs::k; }\n}\n"
FS_FROM_A_HEADER = "int k9() { return fs::k; }\n"
USES_LINE = "using canvas::Line;\nint u1();\n"
USES_LINE_ELSEWHERE = "using other::Line;\nint u2();\n"
OWN_LINE = "namespace {\nstruct Line {};\n}\n"
LINE_ALIAS = "using Line = canvas::Line;\n"

# (what it shows, sources in order, the index pairs that must share a group,
#  the pairs that must not)
CASES = [
    ("files with a helper of the same name", [HELPER_A, HELPER_B], [], [(0, 1)]),
    ("files with different helpers", [HELPER_A, OTHER], [(0, 1)], []),
    ("one alias for one thing", [FS_ALIAS, FS_ALIAS], [(0, 1)], []),
    ("one alias for two things", [FS_ALIAS, ASIO_ALIAS], [], [(0, 1)]),
    ("a file after one that opens a namespace", [OPENS_A, OTHER], [], [(0, 1)]),
    ("a file that opens a namespace after one that does not", [OTHER, OPENS_A], [(0, 1)], []),
    ("files that open the same namespace", [OPENS_A, OPENS_A_AGAIN], [(0, 1)], []),
    ("files that open different namespaces", [OPENS_A, OPENS_B], [], [(0, 1)]),
    ("a file that opens more than the one before", [OPENS_A, OPENS_A_AND_B], [], [(0, 1)]),
    ("one namespace opened at different places", [OPENS_A, OPENS_A_INSIDE], [], [(0, 1)]),
    ("a file after one that opens a namespace inside a named one", [OPENS_A_INSIDE, OTHER], [(0, 1)], []),
    ("files that open namespaces inside different named ones", [OPENS_A_INSIDE, OPENS_A_IN_Y], [(0, 1)], []),
    ("a file entering that named namespace after it", [OPENS_A_INSIDE, ENTERS_X], [], [(0, 1)]),
    ("a file entering one inside it, by its path", [OPENS_A_INSIDE, ENTERS_X_INNER], [], [(0, 1)]),
    ("a file entering one inside it, nested", [OPENS_A_INSIDE, ENTERS_X_NESTED], [], [(0, 1)]),
    ("a file naming that named namespace after it", [OPENS_A_INSIDE, NAMES_X], [], [(0, 1)]),
    ("a file entering that named namespace before it", [ENTERS_X, OPENS_A_INSIDE], [(0, 1)], []),
    ("files that open the same inside one named namespace", [OPENS_A_INSIDE, OPENS_A_INSIDE_AGAIN], [(0, 1)], []),
    ("files that open different namespaces inside one named one", [OPENS_A_INSIDE, OPENS_B_INSIDE], [], [(0, 1)]),
    ("one namespace opened in the anonymous one", [OPENS_A_IN_ANON, OPENS_A_IN_ANON_AGAIN], [(0, 1)], []),
    ("a file after one that opens the same and one that opens another", [OPENS_A, OPENS_B, OPENS_A_AGAIN],
     [(0, 2)], [(0, 1), (1, 2)]),
    ("literal suffixes open nothing", [LITERALS, OTHER], [(0, 1)], []),
    ("a file after one with a macro of its own", [MACRO, OTHER], [], [(0, 1)]),
    ("a namespace alias before a file that names the namespace", [COMMON_ALIAS, NAMES_COMMON], [], [(0, 1)]),
    ("a namespace alias after a file that names the namespace", [NAMES_COMMON, COMMON_ALIAS], [], [(0, 1)]),
    ("one namespace alias in two files that use it", [COMMON_ALIAS, COMMON_ALIAS_AGAIN], [(0, 1)], []),
    ("a namespace alias in a named namespace and a file in another using the name",
     [ALIAS_IN_X, FS_FROM_A_HEADER_IN_Y], [(0, 1)], []),
    ("... and a file at the global namespace using the name", [ALIAS_IN_X, FS_FROM_A_HEADER], [(0, 1)], []),
    ("... and a file in that namespace using the name", [ALIAS_IN_X, FS_FROM_A_HEADER_IN_X], [], [(0, 1)]),
    ("... the same, the file first", [FS_FROM_A_HEADER_IN_X, ALIAS_IN_X], [], [(0, 1)]),
    ("... and a file in one inside it using the name", [ALIAS_IN_X, FS_FROM_A_HEADER_IN_X_INNER], [], [(0, 1)]),
    ("a using-declaration and a file's own type of that name", [USES_LINE, OWN_LINE], [], [(0, 1)]),
    ("... the same, the type first", [OWN_LINE, USES_LINE], [], [(0, 1)]),
    ("two using-declarations of one name", [USES_LINE, USES_LINE_ELSEWHERE], [(0, 1)], []),
    ("a using-declaration and an alias of the same name", [USES_LINE, LINE_ALIAS], [(0, 1)], []),
    ("a global namespace alias and a file in a named namespace using the name",
     [FS_ALIAS, FS_FROM_A_HEADER_IN_Y], [], [(0, 1)]),
    ("a file that opens a namespace after one with a macro", [MACRO, OPENS_A], [], [(0, 1)]),
]


class Grouping(unittest.TestCase):
    def test_cases(self):
        for what, texts, together, apart in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                paths = []
                for n, text in enumerate(texts):
                    path = os.path.join(folder, "f%d.cpp" % n)
                    with open(path, "w", encoding="utf-8") as f:
                        f.write(text)
                    paths.append(path)
                placed = [index for _, index in hm_unity_groups.group(paths, 16)]
                for a, b in together:
                    self.assertEqual(placed[a], placed[b], "files %d and %d: %s" % (a, b, placed))
                for a, b in apart:
                    self.assertNotEqual(placed[a], placed[b], "files %d and %d: %s" % (a, b, placed))

    @staticmethod
    def placed(folder, texts, batch):
        paths = []
        for n, text in enumerate(texts):
            path = os.path.join(folder, "f%d.cpp" % n)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            paths.append(path)
        return [index for _, index in hm_unity_groups.group(paths, batch)]

    def test_a_full_group_takes_no_more(self):
        with tempfile.TemporaryDirectory() as folder:
            placed = self.placed(folder, ["int own%d();\n" % n for n in range(5)], 2)
            self.assertEqual(sorted(placed), [0, 0, 1, 1, 2])

    def test_files_spread_over_the_groups_that_one_helper_name_forces(self):
        # Three files with a helper of one name need three groups; the
        # others share them out rather than all joining the first.
        helper = "namespace {\nint helper() { return %d; }\n}\n"
        plain = "int plain%d(int a, int b, int c) { return a + b + c; }\n"
        texts = []
        for n in range(3):
            texts += [helper % n, plain % (2 * n), plain % (2 * n + 1)]
        with tempfile.TemporaryDirectory() as folder:
            placed = self.placed(folder, texts, 16)
        self.assertEqual(sorted(placed), [0, 0, 0, 1, 1, 1, 2, 2, 2])
        self.assertEqual(len({placed[0], placed[3], placed[6]}), 3, placed)

    def test_a_target_whose_files_will_not_spread_keeps_the_filled_groups(self):
        # Spread over two groups of two, the small files would fill the
        # second and leave the last helper a third.
        helper = "namespace {\nint helper() { return %d; }\n}\n"
        with tempfile.TemporaryDirectory() as folder:
            placed = self.placed(folder, [helper % 1, "int a();\n", "int b();\n", helper % 2], 2)
        self.assertEqual(placed, [0, 0, 1, 1])

    def test_a_generated_source_groups_alike_before_and_after_it_exists(self):
        # A first configure sees the build tree's sources missing, a later
        # one sees them written: the groups must not change between the two.
        helper = "namespace {\nint helper() { return %d; }\n}\n"
        with tempfile.TemporaryDirectory() as folder:
            tree = os.path.join(folder, "build")
            os.makedirs(tree)
            sources = [os.path.join(folder, "f%d.cpp" % n) for n in range(2)]
            sources += [os.path.join(tree, "g%d.cpp" % n) for n in range(2)]
            for n, path in enumerate(sources[:2]):
                with open(path, "w", encoding="utf-8") as f:
                    f.write(helper % n)
            before = [index for _, index in hm_unity_groups.group(sources, 16, True, tree)]
            for n, path in enumerate(sources[2:]):
                with open(path, "w", encoding="utf-8") as f:
                    f.write("namespace {\nconst char kText[] = \"%d\";\n}\n" % n)
            after = [index for _, index in hm_unity_groups.group(sources, 16, True, tree)]
        self.assertEqual(before, after)


if __name__ == "__main__":
    unittest.main()
