#pragma once
// The JSON reader and writer of the service: records declare their members once (members.hpp) and are
// read from a text or a stream (read.hpp) and written as compact text (write.hpp).
#include "frame/json/error.hpp"
#include "frame/json/members.hpp"
#include "frame/json/read.hpp"
#include "frame/json/write.hpp"
