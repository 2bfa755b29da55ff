// Compiled-in string-table resources, looked up by id as LoadString would.
#pragma once

// The text of resource id, or "" when there is none.
const char* LoadResString(int id);
bool HasResString(int id);
