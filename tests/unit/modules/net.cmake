# tests of the network helpers and small utilities
