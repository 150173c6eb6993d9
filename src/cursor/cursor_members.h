// The network cursor: NativeReader.networkCursor and the NativeNetworkCursor members.
#pragma once

#include "lib/binding.h"
#include "lib/member.h"
#include "reader/reader_handle.h"

namespace ipdex {

struct CursorState {
  BorrowState borrows;
};

inline constexpr char kNetworkCursorName[] = "networkCursor";
inline constexpr char kNextPageName[] = "nextPage";
inline constexpr char kCursorCloseName[] = "close";

using NetworkCursorMember = NotAvailableMember<kNetworkCursorName>;
using NextPageMember = NotAvailableMember<kNextPageName>;
using CursorCloseMember = NotAvailableMember<kCursorCloseName>;

// Releases a cursor state when its object is collected.
void finalize_cursor(napi_env env, void* data, void* hint);

}  // namespace ipdex
