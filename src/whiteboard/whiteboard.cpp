/*
 * Writes a cursor as one flat JSON object, its tag ahead of its fields, and leaves reading to the
 * general record reader, which needs no tag.
 */
#include "src/whiteboard/whiteboard.h"

namespace zul_common::json {

void Codec<libkorvel::whiteboard::Cursor>::write(Writer& w,
                                                 const libkorvel::whiteboard::Cursor& v) {
  w.begin_object();
  w.key("t");
  w.string("Cursor");
  write_fields(w, v);
  w.end_object();
}

bool Codec<libkorvel::whiteboard::Cursor>::read(Value v, Mode mode,
                                                libkorvel::whiteboard::Cursor& out) {
  return read_record(v, mode, out);
}

}  // namespace zul_common::json
