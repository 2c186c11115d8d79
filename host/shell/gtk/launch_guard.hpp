// A web process that ends while WebKit is still starting it is reported as a
// crashed web process instead of ending the program (launch_guard.cpp).
#pragma once

namespace zelvor::shell {

bool launch_guard_linked();

}  // namespace zelvor::shell
