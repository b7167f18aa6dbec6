/* The floor for start-up figures: a program that does nothing, linked statically. */
int main(void)
{
    return 0;
}
