#pragma once

#include "json/codec.hpp"
#include "json/describe.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
