// Strict JSON records: one pull reader over JSON text, one writer, and declarative record
// schemas on top of them.
//
// json_reader.h (the strict pull reader), json_writer.h (the writer) and json_schema.h (record
// schemas, parse and to_pretty / to_compact); this header brings all of them.
#pragma once

#include "vyr/util/json_reader.h"
#include "vyr/util/json_schema.h"
#include "vyr/util/json_value.h"
#include "vyr/util/json_writer.h"
