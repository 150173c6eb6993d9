/*
 * Turns data-section bytes into host values by driving a decoder with a builder picked from the
 * thread's context. decode_record first tries to replay a kept record and otherwise decodes it
 * between begin and end. Both entry points meet in decode_in, whose failures leave through
 * report_decode_failure.
 */
#include "decode/decode_value.h"

#include "decode/decode_env.h"
#include "decode/host_builder.h"
#include "decode/record_builder.h"

namespace ipdex {

Result report_decode_failure(const format::Status& status) {
  HostError& pending = decode_env().pending;
  if (pending.present) {
    // Copied first, because the next line clears the slot that pending refers to.
    HostError error = pending;
    pending = HostError{};
    return Result(error.status, error.text);
  }
  return from_reader_error(status, false);
}

namespace {

Result decode_in(DecodeEnv& context, format::DataSectionDecoder& decoder, napi_value& out) {
  if (context.env == nullptr || context.key_names == nullptr) {
    return report_decode_failure(format::Status(
        format::ErrorKind::kDecoding, "JavaScript decode environment was not initialized"));
  }
  format::Status status;
  // A scalar has no structure to collect: the plain builder makes it at once.
  if (!decoder.at_container()) {
    HostBuilder builder(context.env, *context.key_names);
    status = decoder.decode_value(builder, out);
  } else if (context.shapes != nullptr && !context.shapes->disabled() &&
             !context.shapes->structures().disabled()) {
    RecordBuilder builder(context.env, *context.key_names, context.shapes);
    status = decoder.decode_value(builder, out);
    // A successful decode is not the last step here: finish must still succeed with out.
    if (status.ok() && !builder.finish(*context.shapes, out)) {
      status = format::Status(format::ErrorKind::kDecoding, "host value could not be built",
                              decoder.position());
    }
  } else {
    HostBuilder builder(context.env, *context.key_names);
    // A failed decode can leave map descriptors on the per-thread stack; cutting back to this
    // height drops them and keeps those below it.
    const size_t mark = HostBuilder::mark();
    status = decoder.decode_value(builder, out);
    if (!status.ok()) HostBuilder::abandon(mark);
  }
  if (!status.ok()) return report_decode_failure(status);
  return Result();
}

}  // namespace

Result decode_value(format::DataSectionDecoder& decoder, napi_value& out) {
  return decode_in(decode_env(), decoder, out);
}

Result decode_record(const format::OpenDatabase& database, uint64_t offset, napi_value& out) {
  DecodeEnv& context = decode_env();
  RecordReplays* replays = context.replays;
  if (replays == nullptr) {
    format::DataSectionDecoder decoder = record_decoder(database, offset);
    return decode_in(context, decoder, out);
  }
  napi_status status = napi_ok;
  if (replays->replay(context.env, offset, out, status)) return Result();
  // A false replay with napi_ok goes on to decoding; any other status ends the call.
  if (status != napi_ok) return Result(status, "Failed to create object");
  replays->begin(offset);
  format::DataSectionDecoder decoder = record_decoder(database, offset);
  Result decoded = decode_in(context, decoder, out);
  // Runs after a failed decode too, so begin is matched.
  replays->end();
  return decoded;
}

}  // namespace ipdex
