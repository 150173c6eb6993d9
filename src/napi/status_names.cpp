/*
 * Turns a status number into its name by using the number directly as an index into a constant
 * table. Compile-time checks on the table's length and order make that index valid without a
 * search, so a misplaced or missing row stops the build. Numbers beyond the table give "Unknown".
 */
#include "napi/status_names.h"

#include <cstddef>

namespace ipdex {
namespace {

struct StatusName {
  napi_status status;
  const char* name;
};

// A row's position must equal its status number: napi_generic_failure is 9, so its row is the
// tenth.
constexpr StatusName kStatusNames[] = {
    {napi_ok, "Ok"},
    {napi_invalid_arg, "InvalidArg"},
    {napi_object_expected, "ObjectExpected"},
    {napi_string_expected, "StringExpected"},
    {napi_name_expected, "NameExpected"},
    {napi_function_expected, "FunctionExpected"},
    {napi_number_expected, "NumberExpected"},
    {napi_boolean_expected, "BooleanExpected"},
    {napi_array_expected, "ArrayExpected"},
    {napi_generic_failure, "GenericFailure"},
    {napi_pending_exception, "PendingException"},
    {napi_cancelled, "Cancelled"},
    {napi_escape_called_twice, "EscapeCalledTwice"},
    {napi_handle_scope_mismatch, "HandleScopeMismatch"},
    {napi_callback_scope_mismatch, "CallbackScopeMismatch"},
    {napi_queue_full, "QueueFull"},
    {napi_closing, "Closing"},
    {napi_bigint_expected, "BigintExpected"},
    {napi_date_expected, "DateExpected"},
    {napi_arraybuffer_expected, "ArrayBufferExpected"},
    {napi_detachable_arraybuffer_expected, "DetachableArraybufferExpected"},
    {napi_would_deadlock, "WouldDeadlock"},
    {napi_no_external_buffers_allowed, "NoExternalBuffersAllowed"},
};

constexpr size_t kStatusCount = sizeof(kStatusNames) / sizeof(kStatusNames[0]);

// The table is indexed by status number; this keeps it aligned with the header's enum.
constexpr bool table_is_aligned() {
  for (size_t i = 0; i < kStatusCount; ++i) {
    if (static_cast<size_t>(kStatusNames[i].status) != i) return false;
  }
  return true;
}
// The order check alone would accept a table cut short at the end, since it visits only the rows
// present; this count catches that.
static_assert(kStatusCount == 23, "one name per Node-API status from 0 to 22");
static_assert(table_is_aligned(), "status names out of order");

}  // namespace

const char* status_name(napi_status status) {
  // The cast makes a negative status a huge index, which fails the bound below. Result stores
  // out-of-range statuses as 23, which is not below 23 and so reads "Unknown".
  const auto index = static_cast<size_t>(status);
  return index < kStatusCount ? kStatusNames[index].name : "Unknown";
}

}  // namespace ipdex
