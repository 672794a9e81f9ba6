// A fresh working directory for each test, made the current one: the
// lookup and the index read and write their files there.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

class WorkDir : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/hoplookup.XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		dir_ = tmpl;
		old_ = std::filesystem::current_path();
		std::filesystem::current_path(dir_);
	}
	void TearDown() override
	{
		std::filesystem::current_path(old_);
		std::filesystem::remove_all(dir_);
	}
	std::filesystem::path dir_, old_;
};
