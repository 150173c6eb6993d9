{
  "targets": [
    {
      "target_name": "ipdex",
      "sources": ["<!@(node tools/gyp-sources.js)"],
      "include_dirs": ["src"],
      "defines": ["NAPI_VERSION=8"],
      "cflags!": ["-fno-exceptions"],
      "cflags_cc!": ["-fno-exceptions", "-fno-rtti", "-std=gnu++17", "-std=gnu++1y", "-std=gnu++14"],
      "cflags_cc": ["-std=c++20", "-fexceptions", "-O3", "-fvisibility=hidden", "-fno-semantic-interposition", "-Wall", "-Wextra", "<!@(node tools/gyp-cflags.js)"],
      "ldflags": ["<!@(node tools/gyp-cflags.js)"],
      "xcode_settings": {
        "GCC_ENABLE_CPP_EXCEPTIONS": "YES",
        "GCC_SYMBOLS_PRIVATE_EXTERN": "YES",
        "CLANG_CXX_LANGUAGE_STANDARD": "c++20",
        "OTHER_CPLUSPLUSFLAGS": ["-O3", "-Wall", "-Wextra"]
      }
    }
  ]
}
