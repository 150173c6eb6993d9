/*
 * Follows a validated path inside one record and turns the value it ends on into a host value,
 * with null standing for a missing record or a path without a match.
 */
#include "paths/select.h"

#include "decode/decode_value.h"
#include "lookup/materialize.h"

namespace ipdex {

Result select_at(napi_env env, const format::OpenDatabase& database, uint64_t offset,
                 const format::ValidatedPath& path, napi_value& out) {
  format::DataSectionDecoder decoder = record_decoder(database, offset);
  bool found = false;
  if (format::Status walked = format::select_path(decoder, path, found); !walked.ok()) {
    return report_decode_failure(walked);
  }
  if (!found) return make_null(env, out);
  // select_path has moved this same decoder to the selected value, so decoding carries on from
  // there.
  return decode_value(decoder, out);
}

Result select_value(napi_env env, const format::OpenDatabase& database,
                    const format::LookupOutcome& outcome, const format::ValidatedPath& path,
                    napi_value& out) {
  if (!outcome.has_data) return make_null(env, out);
  return select_at(env, database, outcome.data_offset, path, out);
}

}  // namespace ipdex
