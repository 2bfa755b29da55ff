// Without a widget toolkit the source has no events of its own to run.
void ProcessToolkitEvents() {}
