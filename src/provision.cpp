#include "provision.h"

void provision(Config, const std::string&) {}
