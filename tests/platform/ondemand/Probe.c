/* A library the on-demand stubs are tried on: functions that take their
   arguments in every kind of register, and variadic ones. */
#include <stdarg.h>

double probe_mix(int a, double b, const char* c, double d, long long e, float f) {
    return a + b * 10 + (c[0] - '0') * 100 + d * 1000 + (double)e + f;
}

long probe_sum(int count, ...) {
    va_list arguments;
    va_start(arguments, count);
    long sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += va_arg(arguments, long);
    }
    va_end(arguments);
    return sum;
}

double probe_sum_doubles(int count, ...) {
    va_list arguments;
    va_start(arguments, count);
    double sum = 0;
    for (int i = 0; i < count; ++i) {
        sum += va_arg(arguments, double);
    }
    va_end(arguments);
    return sum;
}

/* Seven integers and nine doubles: the last of each go on the stack. */
double probe_many(long a, long b, long c, long d, long e, long f, long g, double h, double i,
                  double j, double k, double l, double m, double n, double o, double p) {
    return (double)(a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g) + h + 2 * i + 3 * j + 4 * k +
           5 * l + 6 * m + 7 * n + 8 * o + 9 * p;
}
