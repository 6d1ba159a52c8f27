# Included by ctest once the system tests are discovered. The suite runs four tests
# per core (scripts/test.sh), since nearly every scenario sleeps through the daemon's
# pauses; a scenario that keeps a core busy for its whole run takes a core's worth of
# those slots, so that it does not starve the scenarios that time the daemon. Its cost
# has it start early, while the slots it needs are free, rather than at the end.
set_tests_properties("Pvs/LvmHang.IsEndedAndTheDiskStillGoesOff/EndlessListing  # GetParam() = EndlessListing"
                     PROPERTIES PROCESSORS 4 COST 100)
