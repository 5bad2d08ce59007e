// vornalith-cloud: sign-in, tokens, leases, the signalling hub and the STUN/TURN relay.
#include "cloud/program.hpp"

int main(int argc, char** argv) {
  return vornalith::cloud::run_cloud(argc, argv);
}
