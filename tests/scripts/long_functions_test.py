#!/usr/bin/env python3
"""The function-length checker measures what a reader sees as one function."""

import importlib.util
import os
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SPEC = importlib.util.spec_from_file_location(
    "long_functions", os.path.join(ROOT, "scripts", "long_functions.py"))
long_functions = importlib.util.module_from_spec(SPEC)
SPEC.loader.exec_module(long_functions)


def measure(source):
    """(name, length) of every function of the source, with no limit."""
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as f:
        f.write(source)
        path = f.name
    try:
        return [(name, length) for length, _, _, name in long_functions.scan(path, 0)]
    finally:
        os.unlink(path)


class LongFunctionsTest(unittest.TestCase):
    def test_braces_in_comments_strings_and_characters_do_not_count(self):
        source = (
            "int f()\n"            # 1
            "{\n"                  # 2
            "    // }\n"           # 3
            "    /* } { */\n"      # 4
            "    const char* a = \"}\\\"}\";\n"  # 5
            "    char b = '}';\n"  # 6
            "    auto c = R\"x(})\" } )x\";\n"   # 7
            "    return 0;\n"      # 8
            "}\n"                  # 9
            "void g() {}\n")
        self.assertEqual(measure(source), [("f", 9), ("g", 1)])

    def test_a_constructor_with_braced_initialisers_is_one_function(self):
        source = (
            "A::A( int aValue ) :\n"
            "        m_value{ aValue },\n"
            "        m_list{ 1, 2 }\n"
            "{\n"
            "    run();\n"
            "}\n")
        self.assertEqual(measure(source), [("A::A", 6)])

    def test_members_in_classes_and_namespaces_count_and_lambdas_count_towards_their_function(self):
        source = (
            "namespace n\n"
            "{\n"
            "class C\n"
            "{\n"
            "public:\n"
            "    int get() const\n"
            "    {\n"
            "        auto f = [] { return 1; };\n"
            "        return f();\n"
            "    }\n"
            "};\n"
            "} // namespace n\n")
        self.assertEqual(measure(source), [("get", 5)])

    def test_data_at_namespace_scope_is_no_function_and_a_stored_lambda_is(self):
        source = (
            "const std::map<int, int> TABLE = {\n"
            "    { f( 1 ), 2 },\n"
            "};\n"
            "const auto LAMBDA = []( int a )\n"
            "{\n"
            "    return a;\n"
            "};\n")
        self.assertEqual(measure(source), [("<lambda>", 4)])

    def test_directives_are_passed_over(self):
        source = (
            "#define OPEN {\n"
            "#define LONG_MACRO( x ) \\\n"
            "    { x }\n"
            "int h()\n"
            "{\n"
            "    return 2;\n"
            "}\n")
        self.assertEqual(measure(source), [("h", 4)])

    def test_the_limit_names_only_longer_functions(self):
        body = "".join("    x();\n" for _ in range(10))
        with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as f:
            f.write("void a()\n{\n" + body + "}\nvoid b()\n{\n}\n")
            path = f.name
        try:
            found = long_functions.scan(path, 12)
        finally:
            os.unlink(path)
        self.assertEqual([(row[0], row[3]) for row in found], [(13, "a")])


if __name__ == "__main__":
    unittest.main()
