// A transport header that includes a client header: the layer check must refuse it.
#pragma once

#include "client/errors.hpp"
