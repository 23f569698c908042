/* floor: starts and ends, and nothing else; run once per file as korven is,
 * it is the least a batch of one process per file can take. */
int main(void) { return 0; }
