#include "support/testdata.hpp"
