#pragma once
// The JSON reader and writer of the service: records declare their members once (json_members.hpp) and are
// read from a text or a stream (json_read.hpp) and written as compact text (json_write.hpp).
#include "frame/json_error.hpp"
#include "frame/json_members.hpp"
#include "frame/json_read.hpp"
#include "frame/json_write.hpp"
