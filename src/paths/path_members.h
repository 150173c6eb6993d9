// Path selection: getPath, getPaths, compiled paths and their batch forms.
#pragma once

#include "lib/member.h"
#include "reader/reader_handle.h"

namespace ipdex {

inline constexpr char kGetPathName[] = "getPath";
inline constexpr char kGetPathsName[] = "getPaths";
inline constexpr char kCompilePathName[] = "compilePath";
inline constexpr char kGetCompiledPathName[] = "getCompiledPath";
inline constexpr char kReleasePathName[] = "releasePath";
inline constexpr char kGetManyPathName[] = "getManyPath";
inline constexpr char kGetManyPathsName[] = "getManyPaths";
inline constexpr char kGetManyCompiledPathName[] = "getManyCompiledPath";

using GetPathMember = NotAvailableMember<kGetPathName>;
using GetPathsMember = NotAvailableMember<kGetPathsName>;
using CompilePathMember = NotAvailableMember<kCompilePathName>;
using GetCompiledPathMember = NotAvailableMember<kGetCompiledPathName>;
using ReleasePathMember = NotAvailableMember<kReleasePathName>;
using GetManyPathMember = NotAvailableMember<kGetManyPathName>;
using GetManyPathsMember = NotAvailableMember<kGetManyPathsName>;
using GetManyCompiledPathMember = NotAvailableMember<kGetManyCompiledPathName>;

}  // namespace ipdex
