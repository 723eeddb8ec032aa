// SPDX-License-Identifier: MIT
// Checks lines of JSON against the tool's schema with python3-jsonschema
// (tools/schema/validate.py), so that every answer a test sees is held to it.
#ifndef KIRVANE_TESTS_JSON_CHECK_HPP
#define KIRVANE_TESTS_JSON_CHECK_HPP

#include <string>

namespace kirvane_test {

// Empty when every non-empty line of `lines` is a valid answer; else the
// validator's account of the first bad ones.
std::string SchemaProblems(const std::string& lines);

}  // namespace kirvane_test

#endif
