#pragma once
// The JSON reader and writer of the service: records declare their members once (json_members.hpp) and are
// read from a text or a stream (json_read.hpp) and written as compact text (json_write.hpp).
#include "frame/json/error.hpp"
#include "frame/json/members.hpp"
#include "frame/json/read.hpp"
#include "frame/json/write.hpp"
