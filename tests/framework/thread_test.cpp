#include "platform/framework/TThread.h"

#include <gtest/gtest.h>
