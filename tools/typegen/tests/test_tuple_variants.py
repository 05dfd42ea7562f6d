"""Variants of two unnamed values (`V(A, B)`): held as the pair (A, B), written as a two-element
array, read with the texts of a tuple variant; only externally tagged enums have them."""

from __future__ import annotations

import unittest

from tests.test_emit_json import Checks, all_text
from typegen import emit_json
from typegen.errors import SchemaError
from typegen.validate import load_schema_texts

FIXTURE = {
    "t.schema": """\
record Options { name: string }
enum Main @external {
  Start([string], Options)
  Stop
}
""",
}


class TupleVariantTests(Checks):
    @classmethod
    def setUpClass(cls):
        cls.schema = load_schema_texts(FIXTURE)
        cls.text = all_text(emit_json.emit(cls.schema))

    def test_parsed_as_a_pair_payload(self):
        v = next(e for e in self.schema.enums if e.name == "Main").variants[0]
        self.assertEqual((v.shape, v.tuple), ("newtype", True))
        self.assertEqual(v.payload.kind, "pair")
        self.assertFalse(next(e for e in self.schema.enums if e.name == "Main").variants[1].tuple)

    def test_reader_names_the_tuple_variant(self):
        self.has(self.text,
                 "VariantShape::Tuple,",
                 'return read_tuple_variant(data, "tuple variant Main::Start", '
                 '"tuple variant Main::Start with 2 elements",',
                 "return json::read(d, x.first);",
                 "return json::read(d, x.second);")

    def test_internally_tagged_enum_refuses_it(self):
        with self.assertRaises(SchemaError) as caught:
            load_schema_texts({"t.schema": "record O { a: i32 }\nenum E { V(i32, O) }\n"})
        self.assertIn("variant `E::V` of two values needs an `@external` enum", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
