// Entry of kvar_stream._engine: registers the classes. It loads no Arrow
// library: tables leave over the Arrow C data interface.
#include "bindings.h"

NB_MODULE(_engine, m) {
  init_io(m);
  init_table(m);
  init_config(m);
  init_engine(m);
}
