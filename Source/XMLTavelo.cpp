#include "XMLTavelo.h"
