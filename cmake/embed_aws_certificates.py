#!/usr/bin/env python3
"""Writes the AWS regional certificate table as a C++ source.

Usage: embed_aws_certificates.py INPUT.json OUTPUT.cc

INPUT is a JSON object from region name to the PEM text of that region's
certificate. The output defines morwick::auth::AwsRegionalCertificateTable()
with the entries in file order, the texts unchanged.
"""
import json
import sys


def literal(text):
    out = []
    for ch in text:
        code = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append('\\n"\n    "')
        elif 0x20 <= code < 0x7F:
            out.append(ch)
        else:
            raise SystemExit(f"non-ASCII or control character {code:#x} in the table")
    return '"' + "".join(out) + '"'


def main():
    source, target = sys.argv[1], sys.argv[2]
    with open(source, encoding="utf-8") as f:
        table = json.load(f)
    if not isinstance(table, dict) or not all(
        isinstance(k, str) and isinstance(v, str) for k, v in table.items()
    ):
        raise SystemExit(f"{source}: expected a JSON object of strings")
    lines = [
        "// Generated from " + source.rsplit("/", 1)[-1] + " by embed_aws_certificates.py.",
        '#include "auth/aws_certificate_table.h"',
        "",
        "namespace morwick::auth {",
        "namespace {",
        "",
        f"constexpr AwsRegionCertificate kTable[{len(table)}] = {{",
    ]
    for region, pem in table.items():
        lines.append(f"  {{{literal(region)},")
        lines.append(f"   {literal(pem)}}},")
    lines += [
        "};",
        "",
        "}  // namespace",
        "",
        "std::span<const AwsRegionCertificate> AwsRegionalCertificateTable() { return kTable; }",
        "",
        "}  // namespace morwick::auth",
        "",
    ]
    with open(target, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
