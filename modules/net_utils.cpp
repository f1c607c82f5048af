// Network interface helpers: filled in by the network work.
