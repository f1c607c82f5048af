// Device identity: filled in by the device identity work.
