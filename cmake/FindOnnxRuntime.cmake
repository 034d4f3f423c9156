# Finds the ONNX Runtime unpacked by scripts/fetch_onnxruntime.sh and exposes it as
# OnnxRuntime::OnnxRuntime. The library's SONAME is libonnxruntime.so.1, which the
# fetch script provides as a link beside it.
set(ONNXRUNTIME_ROOT "${PROJECT_SOURCE_DIR}/.cache/onnxruntime" CACHE PATH "Unpacked ONNX Runtime")

find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_cxx_api.h
  PATHS "${ONNXRUNTIME_ROOT}/include" NO_DEFAULT_PATH)
find_library(OnnxRuntime_LIBRARY NAMES onnxruntime
  PATHS "${ONNXRUNTIME_ROOT}/lib" NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime
  REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "run scripts/setup.sh to unpack ONNX Runtime")

if(OnnxRuntime_FOUND AND NOT TARGET OnnxRuntime::OnnxRuntime)
  get_filename_component(OnnxRuntime_LIBRARY_DIR "${OnnxRuntime_LIBRARY}" DIRECTORY)
  add_library(OnnxRuntime::OnnxRuntime SHARED IMPORTED)
  set_target_properties(OnnxRuntime::OnnxRuntime PROPERTIES
    IMPORTED_LOCATION "${OnnxRuntime_LIBRARY}"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${OnnxRuntime_INCLUDE_DIR}")
  set(OnnxRuntime_LIBRARY_DIR "${OnnxRuntime_LIBRARY_DIR}" CACHE INTERNAL "")
endif()
