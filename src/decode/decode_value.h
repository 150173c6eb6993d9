// Decoding one data-section value into a host value, under the reporting contract: a host error
// parked during the decode wins over the decoder's own failure.
#pragma once

#include <node_api.h>

#include <cstdint>

#include "format/decoder.h"
#include "format/open_database.h"
#include "napi/module_error.h"

namespace ipdex {

// Decodes the value at the decoder's position with the thread's DecodeEnv.
Result decode_value(format::DataSectionDecoder& decoder, napi_value& out);

// Decodes the record at `offset` of the data section with fresh limits.
Result decode_record(const format::OpenDatabase& database, uint64_t offset, napi_value& out);

// The error to report for a failed decode or selection: the parked host error, if any (taking
// it out of the slot), else the reader error.
Result report_decode_failure(const format::Status& status);

inline format::DataSectionDecoder record_decoder(const format::OpenDatabase& database,
                                                 uint64_t offset) {
  return format::DataSectionDecoder(database.data_section(), database.data_section_size(),
                                    static_cast<size_t>(offset));
}

}  // namespace ipdex
