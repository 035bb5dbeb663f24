# Three libraries in the order declared: base links high, declared after it;
# low includes a header of high without linking it.
list(APPEND LIBRARIES base low high)
set(FILES_base "${SOURCE_ROOT}/base/base.cpp")
set(DEPS_base "high")
set(FILES_low "${SOURCE_ROOT}/low/low.cpp")
set(DEPS_low "")
set(FILES_high "${SOURCE_ROOT}/high/high.cpp")
set(DEPS_high "low")
