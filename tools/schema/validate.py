#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Checks lines of JSON against a schema of this project.

Usage: validate.py SCHEMA [FILE]

Each non-empty line of FILE (standard input without it) must be one JSON
object valid against SCHEMA; relative "$ref"s resolve beside SCHEMA. Prints
each invalid line with the reason on standard error; exit status 0 when
every line is valid, 1 otherwise.
"""
import json
import pathlib
import sys
import warnings

import jsonschema


def validator_for(schema_path):
    path = pathlib.Path(schema_path).resolve()
    schema = json.loads(path.read_text(encoding="utf-8"))
    cls = jsonschema.Draft202012Validator
    cls.check_schema(schema)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        resolver = jsonschema.RefResolver(path.as_uri(), schema)
        return cls(schema, resolver=resolver)


def refuse_constant(name):
    raise ValueError("%s is not JSON" % name)


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    validator = validator_for(argv[1])
    stream = open(argv[2], encoding="utf-8") if len(argv) == 3 else sys.stdin
    bad = 0
    for number, line in enumerate(stream, 1):
        if not line.strip():
            continue
        try:
            answer = json.loads(line, parse_constant=refuse_constant)
        except ValueError as error:
            print("line %d: not JSON (%s): %s"
                  % (number, error, line.rstrip()), file=sys.stderr)
            bad += 1
            continue
        for error in validator.iter_errors(answer):
            print("line %d: %s: %s" % (number, error.message, line.rstrip()),
                  file=sys.stderr)
            bad += 1
            break
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
