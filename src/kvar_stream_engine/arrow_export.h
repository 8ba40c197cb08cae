// Tables handed over the Arrow C data interface: the consumer gets pointers
// into the columns' own memory, which stays alive until it calls release,
// on any thread, however long after the engine and the table are gone.
#pragma once

#include <memory>

#include "arrow_c_data.h"
#include "table.h"

// The table's fields as a struct schema. std::bad_alloc leaves `out` untouched.
void export_schema(const Table &table, ArrowSchema *out);
// The table's batches, one by one, as a stream of struct arrays.
void export_stream(std::shared_ptr<const Table> table, ArrowArrayStream *out);
