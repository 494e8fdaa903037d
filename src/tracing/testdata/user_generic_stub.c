/* Stands in for the facility loader library that programs linking the
 * function-trace object use: it provides the facility id variable. */
int ltt_facility_user_generic_B1865E44 = 42;
