/*
 * One process-wide SystemSwitches, created on first use by instance().
 */
#include "host/system_switches.h"

SystemSwitches& SystemSwitches::instance() {
    static SystemSwitches switches;
    return switches;
}
